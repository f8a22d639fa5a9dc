// Finding the program: the folders Windows searches, and what it refuses.
#include "program_search.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/process.h"
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "sim_internal.h"

namespace platform::sim::detail {

namespace {

bool HasFolder(const std::wstring& name) {
  return name.find_first_of(L"\\/:") != std::wstring::npos;
}

bool HasExtension(const std::wstring& name) {
  const std::size_t base = name.find_last_of(L"\\/:");
  return name.find(L'.', base == std::wstring::npos ? 0 : base + 1) != std::wstring::npos;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t end = path.find_last_of(L'\\');
  return end == std::wstring::npos ? std::wstring() : path.substr(0, end);
}

// The module name Windows takes from a command line: the quoted first token,
// or everything up to the first blank.
std::wstring ModuleNameOf(const std::wstring& commandLine) {
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    return commandLine.substr(1, close == std::wstring::npos ? close : close - 1);
  }
  return commandLine.substr(0, commandLine.find_first_of(L" \t"));
}

// Where Windows looks for the program: the application name as given, or the
// command line's module name (".exe" added when it has no extension), which
// when bare is searched in the program's own folder, the current folder and
// the system folder.
std::vector<std::wstring> ProgramCandidates(const std::optional<std::wstring>& applicationName,
                                            const std::wstring& commandLine) {
  if (applicationName) return {*applicationName};
  std::wstring name = ModuleNameOf(commandLine);
  if (name.empty()) return {};
  if (!HasExtension(name)) name += L".exe";
  if (HasFolder(name)) return {name};
  return {FolderOf(sim::detail::OwnImagePath()) + L"\\" + name, name,
          GetSystemDirectoryW() + L"\\" + name};
}

}  // namespace

// The first candidate that is a file; without one, the last error says why:
// a single path names a folder (access denied), a missing folder (path not
// found) or a missing file; a search finds nothing (file not found).
std::optional<Program> FindProgram(const std::optional<std::wstring>& applicationName,
                                   const std::wstring& commandLine) {
  const std::vector<std::wstring> candidates = ProgramCandidates(applicationName, commandLine);
  std::uint32_t error = kErrorFileNotFound;
  for (const std::wstring& candidate : candidates) {
    const std::filesystem::path host = sim::HostPathOf(candidate);
    struct stat status {};
    if (::stat(host.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return Program{host, sim::WindowsPathOf(host)};
      if (candidates.size() == 1) error = kErrorAccessDenied;
    } else if (candidates.size() == 1 && ::stat(host.parent_path().c_str(), &status) != 0) {
      error = kErrorPathNotFound;
    }
  }
  Fail(error);
  return std::nullopt;
}

// A file that cannot be read is left to exec, which says why.
bool IsLinuxProgram(const std::filesystem::path& host) {
  std::ifstream file(host, std::ios::binary);
  if (!file) return true;
  char magic[4] = {};
  file.read(magic, sizeof magic);
  return file.gcount() == sizeof magic && std::memcmp(magic,
                                                      "\x7f"
                                                      "ELF",
                                                      sizeof magic) == 0;
}

// The child's current folder on the host; empty for ours.
std::optional<std::filesystem::path> ChildFolder(const char* currentDirectory) {
  if (currentDirectory == nullptr) return std::filesystem::path();
  const std::filesystem::path host = sim::HostPathOf(AnsiToWide(currentDirectory));
  std::error_code error;
  if (!std::filesystem::is_directory(host, error)) {
    Fail(kErrorDirectory);
    return std::nullopt;
  }
  return host;
}

}  // namespace platform::sim::detail
