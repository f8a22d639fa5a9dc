/*
 * Implements the path helpers over the platform's wide file and module calls. RootEnd finds where
 * a path's root ends, and ParentPath, WithoutTrailingSeparator and CreateFolderTree never cut into
 * that root. QueryPath wraps the size-then-fill protocol of the current-directory and temp-folder
 * queries. The account temp folder comes from GetTempPath2W, or from GetTempPathW only when that
 * call is missing.
 */
#include "engine/windows_paths.h"

#include <cstdint>
#include <cwctype>
#include <vector>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/module.h"

namespace norvane {

namespace {

// The longest path the wide calls hand out.
constexpr std::uint32_t kLongPathCapacity = 32768;
// ExecutablePath tries buffers of 1024, 2048 and so on up to 32768 characters, then gives up.
constexpr std::uint32_t kFirstModulePathCapacity = 1024;

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// "C:\", "C:", "\\server\share\", "\" or nothing.
std::size_t RootEnd(const std::wstring& path) {
  // A drive root: "C:\x" gives 3 and "C:x" gives 2.
  if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  // A UNC root: for "\\srv\share\dir" it runs through the separator after "share" (12 characters).
  // Without that separator, the whole path is the root.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    const std::size_t server = path.find_first_of(L"\\/", 2);
    if (server == std::wstring::npos) return path.size();
    const std::size_t share = path.find_first_of(L"\\/", server + 1);
    return share == std::wstring::npos ? path.size() : share + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// A buffer-sized query of the GetCurrentDirectoryW and GetTempPathW kind:
// the length without the terminator, or the size needed with it.
template <class Query>
std::optional<std::wstring> QueryPath(Query query) {
  // The first call, with no buffer, returns the size needed including the terminator; zero means
  // the query failed.
  const std::uint32_t needed = query(0, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  const std::uint32_t length = query(needed, path.data());
  // A second result that is not below needed means the path changed between the calls, and this
  // counts as failure.
  if (length == 0 || length >= needed) return std::nullopt;
  path.resize(length);
  return path;
}

}  // namespace

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  // An empty folder yields the name alone; "C:" with "x" stays "C:x", and "C:\a\" with "x" gives
  // "C:\a\x".
  if (folder.empty() || IsSeparator(folder.back()) || folder.back() == L':') return folder + name;
  return folder + L"\\" + name;
}

std::wstring ParentPath(const std::wstring& path) {
  // Example: "C:\a\b\" drops its trailing separator, then "b", then the separator, giving "C:\a";
  // "C:\a" gives "C:\"; a lone relative "a" gives "".
  const std::size_t root = RootEnd(path);
  std::size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  while (end > root && !IsSeparator(path[end - 1])) --end;
  while (end > root && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

std::wstring FolderWithSeparator(const std::wstring& path) {
  const std::size_t last = path.find_last_of(L"\\/");
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

std::optional<std::wstring> CurrentDirectoryPath() {
  return QueryPath(platform::GetCurrentDirectoryW);
}

// GetModuleFileNameW fills a buffer that is too small to the last character
// and returns its size: the buffer grows until the path ends inside it.
std::optional<std::wstring> ExecutablePath() {
  for (std::uint32_t capacity = kFirstModulePathCapacity;; capacity *= 2) {
    std::wstring path(capacity, L'\0');
    const std::uint32_t length = platform::GetModuleFileNameW(nullptr, path.data(), capacity);
    if (length == 0) return std::nullopt;
    if (length < capacity) {
      path.resize(length);
      return path;
    }
    if (capacity >= kLongPathCapacity) return std::nullopt;
  }
}

namespace {

std::optional<std::wstring> WithoutTrailingSeparator(std::optional<std::wstring> folder) {
  // The root's own separator stays, so "C:\" is unchanged while "C:\Temp\" becomes "C:\Temp".
  if (folder && folder->size() > RootEnd(*folder) && IsSeparator(folder->back())) {
    folder->pop_back();
  }
  return folder;
}

}  // namespace

std::optional<std::wstring> TempFolderPath() {
  return WithoutTrailingSeparator(QueryPath(platform::GetTempPathW));
}

std::optional<std::wstring> SystemTempFolderPath() {
  return WithoutTrailingSeparator(QueryPath(platform::GetTempPath2W));
}

std::optional<std::wstring> AccountTempFolderPath() {
  std::optional<std::wstring> folder = QueryPath(platform::GetTempPath2W);
  // Only a missing GetTempPath2W triggers the fallback; any other failure is returned as none.
  if (!folder && platform::GetLastError() == platform::kErrorProcNotFound) {
    folder = QueryPath(platform::GetTempPathW);
  }
  return WithoutTrailingSeparator(std::move(folder));
}

bool PathExists(const std::wstring& path) {
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(path, &attributes);
}

void DeleteIfPresent(const std::wstring& path) {
  if (!path.empty() && PathExists(path)) platform::DeleteFileW(path);
}

bool IsRegularFilePath(const std::wstring& path) {
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(path, &attributes) &&
         (attributes.fileAttributes & platform::kFileAttributeDirectory) == 0;
}

bool CreateFolderTree(const std::wstring& folder) {
  const std::size_t root = RootEnd(folder);
  // Creates each prefix ending at a separator, then the whole folder: "C:\a\b" creates "C:\a" and
  // then "C:\a\b". Each call's result is ignored, because folders that already exist fail too;
  // only the final attribute check decides.
  for (std::size_t at = root; at <= folder.size(); ++at) {
    if (at != folder.size() && !IsSeparator(folder[at])) continue;
    if (at > root) platform::CreateDirectoryW(folder.substr(0, at));
  }
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(folder, &attributes) &&
         (attributes.fileAttributes & platform::kFileAttributeDirectory) != 0;
}

std::wstring LowerCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

}  // namespace norvane
