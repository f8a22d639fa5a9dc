/*
 * Keeps one process-wide Wintun adapter handle. EnsureAdapter loads wintun.dll from the first
 * existing candidate path and resolves the create, open and close entry points. It then opens the
 * adapter by name, or creates it with the fixed GUID. One mutex guards the handle, the module and
 * the function pointers. Release and the destructor close the handle before the module is
 * unloaded, because the close function lives in that module. A failed load leaves nothing loaded,
 * so a later call searches and loads again.
 */
#include "engine/adapter/wintun_holder.h"

#include <optional>
#include <vector>

#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/unicode_text.h"
#include "engine/windows_paths.h"
#include "platform/guid.h"
#include "platform/handle.h"

namespace norvane {

namespace {

constexpr wchar_t kTunnelType[] = L"Norvane WinTUN";
// 3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914; the orphan purge spares the device
// whose instance id carries it.
constexpr platform::Guid kAdapterGuid = {
    0x3F2A9C51, 0xD47E, 0x4B18, {0x8E, 0x63, 0xA5, 0xC0, 0xB7, 0xD2, 0xE9, 0x14}};
constexpr wchar_t kLibraryName[] = L"wintun.dll";

// Candidates come back in search order. Paths repeat when the current directory is the
// executable's directory; a repeat only costs another file check. A group whose directory cannot
// be read is left out, so the list may be empty.
std::vector<std::wstring> WintunDllCandidates() {
  std::vector<std::wstring> candidates;
  if (const std::optional<std::wstring> current = CurrentDirectoryPath()) {
    candidates.push_back(JoinPath(JoinPath(*current, L"xray"), kLibraryName));
    candidates.push_back(JoinPath(*current, kLibraryName));
    candidates.push_back(JoinPath(JoinPath(ParentPath(*current), L"xray"), kLibraryName));
  }
  if (const std::optional<std::wstring> program = ExecutablePath()) {
    const std::wstring executable = ParentPath(*program);
    candidates.push_back(JoinPath(JoinPath(executable, L"xray"), kLibraryName));
    candidates.push_back(JoinPath(executable, kLibraryName));
    candidates.push_back(
        JoinPath(JoinPath(JoinPath(JoinPath(executable, L"data"), L"flutter_assets"), L"xray"),
                 kLibraryName));
  }
  return candidates;
}

template <class Function>
Function* Resolve(platform::Module module, const char* name) {
  return reinterpret_cast<Function*>(platform::GetProcAddress(module, name));
}

}  // namespace

std::wstring FindWintunDll() {
  for (const std::wstring& candidate : WintunDllCandidates()) {
    // A candidate whose attributes cannot be read, for whatever reason, is
    // skipped like a missing one.
    if (IsRegularFilePath(candidate)) return candidate;
  }
  return {};
}

WintunHolder& WintunHolder::Instance() {
  // Built on the first call; the language makes that construction happen once even with concurrent
  // callers, and destroys the holder at normal process exit.
  static WintunHolder holder;
  return holder;
}

// Runs at process exit: no other thread may still use the holder then.
WintunHolder::~WintunHolder() {
  Release();
}

void WintunHolder::Release() {
  std::lock_guard lock(mutex_);
  // An adapter handle only exists after Load resolved the close function. The handle must be
  // closed here, before Unload frees the module that holds the close code.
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
  // Opening by name first reuses an adapter that is already in place. Only when none exists is one
  // created, with the fixed GUID that the orphan purge spares.
  adapter_ = openAdapter_(kTunAdapterNameWide.data());
  if (adapter_ == nullptr) {
    adapter_ = createAdapter_(kTunAdapterNameWide.data(), kTunnelType, &kAdapterGuid);
  }
  // On failure the library stays loaded, so a later call goes straight to another open or create
  // attempt.
  if (adapter_ == nullptr) {
    WriteTunnelLog("WintunHolder: could not create/open Norvane adapter: " +
                   std::to_string(platform::GetLastError()));
    return false;
  }
  WriteTunnelLog("WintunHolder: persistent Norvane adapter ready");
  return true;
}

bool WintunHolder::Load() {
  // A failed resolution unloads the module, so a module that is still held has normally all three
  // pointers set.
  if (module_.Holds()) {
    return createAdapter_ != nullptr && openAdapter_ != nullptr && closeAdapter_ != nullptr;
  }
  const std::wstring path = FindWintunDll();
  if (path.empty()) {
    WriteTunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  module_.Reset(platform::LoadLibraryW(path.c_str()));
  if (!module_.Holds()) {
    WriteTunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(platform::GetLastError()));
    return false;
  }
  createAdapter_ =
      Resolve<platform::WintunCreateAdapterFunc>(module_.Get(), platform::kWintunCreateAdapterName);
  openAdapter_ =
      Resolve<platform::WintunOpenAdapterFunc>(module_.Get(), platform::kWintunOpenAdapterName);
  closeAdapter_ =
      Resolve<platform::WintunCloseAdapterFunc>(module_.Get(), platform::kWintunCloseAdapterName);
  if (createAdapter_ == nullptr || openAdapter_ == nullptr || closeAdapter_ == nullptr) {
    WriteTunnelLog("WintunHolder: missing Wintun exports");
    // Frees the module and clears any pointers that did resolve, so the next call searches for the
    // DLL again.
    Unload();
    return false;
  }
  WriteTunnelLog("WintunHolder: loaded " + WideToUtf8(path.c_str()));
  return true;
}

void WintunHolder::Unload() {
  module_.Reset();
  createAdapter_ = nullptr;
  openAdapter_ = nullptr;
  closeAdapter_ = nullptr;
}

}  // namespace norvane
