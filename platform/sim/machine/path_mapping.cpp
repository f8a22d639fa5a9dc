// Windows paths on the simulated host. "C:\..." lives under <root>/drive_c,
// "Z:\..." is the host's own "/...", any other drive letter under
// <root>/drive_<letter>. Both '\' and '/' separate components, "." and ".."
// are resolved as Windows resolves them (by the text, before any lookup), and
// each component that exists is found ignoring letter case (ASCII letters, as
// far as the host's wide character functions fold them); a component that is
// not there is used as written. Host names are UTF-8.
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/text.h"

namespace platform::sim {

namespace {

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool IsDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

wchar_t LowerDrive(wchar_t letter) {
  return letter <= L'Z' ? letter - L'A' + L'a' : letter;
}

std::filesystem::path DriveRoot(wchar_t letter) {
  letter = LowerDrive(letter);
  if (letter == L'z') return "/";
  return SimRoot() / ("drive_" + std::string(1, static_cast<char>(letter)));
}

std::wstring CurrentDirectory() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return WindowsPathOf(error ? std::filesystem::path("/") : current);
}

bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<std::wint_t>(a[i])) !=
        std::towlower(static_cast<std::wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::filesystem::path> FindIgnoringCase(const std::filesystem::path& folder,
                                                      const std::wstring& name) {
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::filesystem::path found = entry->path().filename();
    if (SameNameIgnoringCase(WideFromUtf8(found.string()), name)) return found;
  }
  return std::nullopt;
}

// The components below the drive root, with "." and ".." applied.
std::vector<std::wstring> Components(const std::wstring& path, std::size_t start) {
  std::vector<std::wstring> components;
  std::size_t at = start;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::wstring component = path.substr(at, end - at);
    if (component == L"..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != L".") {
      components.push_back(component);
    }
    at = end + 1;
  }
  return components;
}

// The path without a trailing separator, so that a/b/ and a/b compare alike.
std::filesystem::path Normal(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// The part of path below base, when path lies in base.
std::optional<std::vector<std::string>> Below(const std::filesystem::path& path,
                                              const std::filesystem::path& base) {
  auto part = path.begin();
  for (auto baseComponent = base.begin(); baseComponent != base.end(); ++baseComponent, ++part) {
    if (part == path.end() || *part != *baseComponent) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; part != path.end(); ++part) rest.push_back(part->string());
  return rest;
}

std::wstring Join(std::wstring drive, const std::vector<std::string>& components,
                  std::size_t first) {
  std::wstring path = drive + L":";
  for (std::size_t i = first; i < components.size(); ++i) {
    path += L"\\" + WideFromUtf8(components[i]);
  }
  return components.size() > first ? path : path + L"\\";
}

// "drive_c" -> L'C'.
std::optional<wchar_t> DriveOfFolder(const std::string& folder) {
  if (folder.size() != 7 || folder.compare(0, 6, "drive_") != 0) return std::nullopt;
  const wchar_t letter = static_cast<wchar_t>(folder[6]);
  if (letter < L'a' || letter > L'z' || letter == L'z') return std::nullopt;
  return static_cast<wchar_t>(letter - L'a' + L'A');
}

}  // namespace

std::filesystem::path HostPathOf(const std::wstring& windowsPath) {
  std::filesystem::path host;
  std::size_t start = 0;
  if (windowsPath.size() >= 2 && IsDriveLetter(windowsPath[0]) && windowsPath[1] == L':') {
    host = DriveRoot(windowsPath[0]);
    start = 2;
  } else if (!windowsPath.empty() && IsSeparator(windowsPath[0])) {
    host = DriveRoot(CurrentDirectory()[0]);
  } else {
    return HostPathOf(CurrentDirectory() + L"\\" + windowsPath);
  }

  bool exists = true;
  for (const std::wstring& component : Components(windowsPath, start)) {
    const std::filesystem::path asWritten = Utf8FromWide(component);
    std::error_code error;
    if (exists &&
        !std::filesystem::exists(std::filesystem::symlink_status(host / asWritten, error))) {
      if (const auto found = FindIgnoringCase(host, component)) {
        host /= *found;
        continue;
      }
      exists = false;
    }
    host /= asWritten;
  }
  return host;
}

std::wstring WindowsPathOf(const std::filesystem::path& hostPath) {
  std::error_code error;
  const std::filesystem::path path = Normal(std::filesystem::absolute(hostPath, error));
  const std::filesystem::path root = Normal(SimRoot());
  for (const std::filesystem::path& base :
       {root, Normal(std::filesystem::weakly_canonical(root, error))}) {
    const auto below = Below(path, base);
    if (!below || below->empty()) continue;
    if (const auto drive = DriveOfFolder(below->front()))
      return Join(std::wstring(1, *drive), *below, 1);
  }
  const auto components = Below(path, path.root_path());
  return Join(L"Z", components ? *components : std::vector<std::string>{}, 0);
}

}  // namespace platform::sim
