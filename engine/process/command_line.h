// The text of the command lines the engine hands to CreateProcessA and
// CreateProcessW.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvane {

// A NUL-terminated copy that CreateProcessA may write into.
std::vector<char> WritableCommandLine(const std::string& line);

// The UTF-16 form of a UTF-8 command line (UTF-32 where wchar_t has four
// bytes, as on the simulated host), NUL-terminated and writable, as
// CreateProcessW wants it; a byte that starts no valid UTF-8 sequence
// stands for U+FFFD.
std::vector<wchar_t> WritableWideCommandLine(const std::string& utf8Line);

// A path in the ANSI code page, as a command line names a file. None when
// the code page cannot carry one of its characters: the child would be given
// another path, so the command line is refused, and the refusal is written
// to standard error and to the tunnel log.
std::optional<std::string> CommandLinePath(const std::wstring& path);

// The same path in double quotes, as a command line names a program.
std::optional<std::string> QuotedProgramPath(const std::wstring& path);

}  // namespace norvane
