// The text of the command lines the engine hands to CreateProcessA.
#pragma once

#include <string>
#include <vector>

// A NUL-terminated copy that CreateProcessA may write into.
std::vector<char> WritableCommandLine(const std::string& line);

// The path in double quotes and in the ANSI code page, as a command line
// names a program.
std::string QuotedProgramPath(const std::wstring& path);
