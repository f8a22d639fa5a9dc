#include "engine/adapter/wintun_holder.h"

#include <optional>
#include <vector>

#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/guid.h"
#include "platform/handle.h"

namespace {

constexpr wchar_t kAdapterName[] = L"Norvane";
constexpr wchar_t kTunnelType[] = L"Norvane WinTUN";
// 3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914; the orphan purge spares the device
// whose instance id carries it.
constexpr platform::Guid kAdapterGuid = {
    0x3F2A9C51, 0xD47E, 0x4B18, {0x8E, 0x63, 0xA5, 0xC0, 0xB7, 0xD2, 0xE9, 0x14}};
constexpr wchar_t kLibraryName[] = L"wintun.dll";
constexpr std::uint32_t kModulePathCapacity = 260;

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The length of the path's root: "C:\", "\\server\share\", "\" or none.
std::size_t RootLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t at = path.find_first_of(L"\\/", 2);
    at = at == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", at + 1);
    return at == std::wstring::npos ? path.size() : at + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::wstring Join(const std::wstring& folder, const std::wstring& part) {
  if (folder.empty() || IsSeparator(folder.back())) return folder + part;
  return folder + L"\\" + part;
}

// The folder the path names its last component in; the parent of a root is
// the root itself.
std::wstring ParentOf(const std::wstring& path) {
  const std::size_t root = RootLength(path);
  std::size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  while (end > root && !IsSeparator(path[end - 1])) --end;
  while (end > root && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

std::optional<std::wstring> CurrentDirectory() {
  const std::uint32_t needed = platform::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  const std::uint32_t length = platform::GetCurrentDirectoryW(needed, path.data());
  if (length == 0 || length >= needed) return std::nullopt;
  path.resize(length);
  return path;
}

std::optional<std::wstring> ExecutableDirectory() {
  wchar_t path[kModulePathCapacity] = {};
  const std::uint32_t length = platform::GetModuleFileNameW(nullptr, path, kModulePathCapacity);
  if (length == 0) return std::nullopt;
  return ParentOf(std::wstring(path, length));
}

std::vector<std::wstring> WintunDllCandidates() {
  std::vector<std::wstring> candidates;
  if (const std::optional<std::wstring> current = CurrentDirectory()) {
    candidates.push_back(Join(Join(*current, L"xray"), kLibraryName));
    candidates.push_back(Join(*current, kLibraryName));
    candidates.push_back(Join(Join(ParentOf(*current), L"xray"), kLibraryName));
  }
  if (const std::optional<std::wstring> executable = ExecutableDirectory()) {
    candidates.push_back(Join(Join(*executable, L"xray"), kLibraryName));
    candidates.push_back(Join(*executable, kLibraryName));
    candidates.push_back(
        Join(Join(Join(Join(*executable, L"data"), L"flutter_assets"), L"xray"), kLibraryName));
  }
  return candidates;
}

// A candidate whose attributes cannot be read, for whatever reason, is
// skipped like a missing one.
bool IsRegularFile(const std::wstring& path) {
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(path, &attributes) &&
         (attributes.fileAttributes & platform::kFileAttributeDirectory) == 0;
}

template <class Function>
Function* Resolve(platform::Module module, const char* name) {
  return reinterpret_cast<Function*>(platform::GetProcAddress(module, name));
}

}  // namespace

std::wstring FindWintunDll() {
  for (const std::wstring& candidate : WintunDllCandidates()) {
    if (IsRegularFile(candidate)) return candidate;
  }
  return {};
}

WintunHolder& WintunHolder::Instance() {
  static WintunHolder holder;
  return holder;
}

// Runs at process exit, without the lock: no other thread may still use
// the holder then.
WintunHolder::~WintunHolder() {
  if (adapter_ != nullptr && closeAdapter_ != nullptr) {
    closeAdapter_(adapter_);
    adapter_ = nullptr;
  }
  Unload();
}

bool WintunHolder::EnsureAdapter() {
  std::lock_guard lock(mutex_);
  if (adapter_ != nullptr) return true;
  if (!Load()) return false;
  adapter_ = openAdapter_(kAdapterName);
  if (adapter_ == nullptr) adapter_ = createAdapter_(kAdapterName, kTunnelType, &kAdapterGuid);
  if (adapter_ == nullptr) {
    WriteTunnelLog("WintunHolder: could not create/open Norvane adapter: " +
                   std::to_string(platform::GetLastError()));
    return false;
  }
  WriteTunnelLog("WintunHolder: persistent Norvane adapter ready");
  return true;
}

bool WintunHolder::Load() {
  if (module_ != nullptr) {
    return createAdapter_ != nullptr && openAdapter_ != nullptr && closeAdapter_ != nullptr;
  }
  const std::wstring path = FindWintunDll();
  if (path.empty()) {
    WriteTunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  module_ = platform::LoadLibraryW(path.c_str());
  if (module_ == nullptr) {
    WriteTunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(platform::GetLastError()));
    return false;
  }
  createAdapter_ =
      Resolve<platform::WintunCreateAdapterFunc>(module_, platform::kWintunCreateAdapterName);
  openAdapter_ =
      Resolve<platform::WintunOpenAdapterFunc>(module_, platform::kWintunOpenAdapterName);
  closeAdapter_ =
      Resolve<platform::WintunCloseAdapterFunc>(module_, platform::kWintunCloseAdapterName);
  if (createAdapter_ == nullptr || openAdapter_ == nullptr || closeAdapter_ == nullptr) {
    WriteTunnelLog("WintunHolder: missing Wintun exports");
    Unload();
    return false;
  }
  WriteTunnelLog("WintunHolder: loaded " + WideToUtf8(path.c_str()));
  return true;
}

void WintunHolder::Unload() {
  if (module_ != nullptr) platform::FreeLibrary(module_);
  module_ = nullptr;
  createAdapter_ = nullptr;
  openAdapter_ = nullptr;
  closeAdapter_ = nullptr;
}
