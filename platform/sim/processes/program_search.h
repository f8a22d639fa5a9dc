// Finding the program a process start names. Not part of any interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::sim::detail {

// The program's Linux executable and its Windows path.
struct Program {
  std::filesystem::path host;
  std::wstring image;
};

// The program Windows would start for the application name or, without one,
// the command line; without one, the last error says why.
std::optional<Program> FindProgram(const std::optional<std::wstring>& applicationName,
                                   const std::wstring& commandLine);
// Whether the file is a Linux executable, as a Windows program must be here.
bool IsLinuxProgram(const std::filesystem::path& host);
// The child's current folder on the host (empty for ours); without one, the
// last error says why.
std::optional<std::filesystem::path> ChildFolder(const char* currentDirectory);

}  // namespace platform::sim::detail
