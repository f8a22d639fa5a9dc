#include "engine/adapter/network_profiles.h"

#include <string>

#include "engine/adapter/wintun_holder.h"
#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/handle.h"
#include "platform/network_list.h"
#include "platform/registry.h"

namespace {

constexpr wchar_t kProfileName[] = L"Norvane Network";
constexpr wchar_t kProfilesKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
constexpr wchar_t kProfileNameValue[] = L"ProfileName";
constexpr std::uint32_t kSubkeyNameCapacity = 256;
constexpr std::size_t kProfileNameBufferBytes = 512;

// A profile named after the tunnel adapter; "Norvane Network" itself does not
// match the adapter name rule, so it is left alone.
bool IsTunnelProfileName(const wchar_t* name) {
  return IsNorvaneAdapterName(name);
}

void RenameNetwork(platform::NetworkHandle network) {
  platform::Bstr name = nullptr;
  if (platform::Succeeded(platform::INetwork_GetName(network, &name)) &&
      IsTunnelProfileName(name)) {
    platform::Bstr newName = platform::SysAllocString(kProfileName);
    if (platform::Succeeded(platform::INetwork_SetName(network, newName))) {
      WriteTunnelLog("WintunHolder: renamed network profile to Norvane Network");
    }
    platform::SysFreeString(newName);
  }
  platform::SysFreeString(name);
}

void RenameProfileKey(platform::Hkey profiles, const wchar_t* subkey) {
  platform::Hkey profile = nullptr;
  if (platform::RegOpenKeyExW(profiles, subkey, 0, platform::kKeyRead | platform::kKeySetValue,
                              &profile) != platform::kErrorSuccess) {
    return;
  }
  wchar_t name[kProfileNameBufferBytes / sizeof(wchar_t)] = {};
  std::uint32_t type = 0;
  std::uint32_t size = sizeof(name);
  const bool read = platform::RegQueryValueExW(profile, kProfileNameValue, &type,
                                               reinterpret_cast<std::uint8_t*>(name),
                                               &size) == platform::kErrorSuccess;
  name[std::size(name) - 1] = L'\0';
  if (read && type == platform::kRegSz && IsTunnelProfileName(name) &&
      platform::RegSetValueExW(profile, kProfileNameValue, platform::kRegSz,
                               reinterpret_cast<const std::uint8_t*>(kProfileName),
                               sizeof(kProfileName)) == platform::kErrorSuccess) {
    WriteTunnelLog("WintunHolder: registry ProfileName set to Norvane Network");
  }
  platform::RegCloseKey(profile);
}

// An enumeration error that will not go away at the next index: the key
// itself is gone or the handle is bad.
bool EndsEnumeration(platform::LStatus status) {
  return status == platform::kErrorNoMoreItems || status == platform::kErrorKeyDeleted ||
         status == platform::kErrorInvalidHandle;
}

}  // namespace

void RenameProfilesViaNetworkList() {
  platform::NetworkListManagerHandle manager = nullptr;
  if (!platform::Succeeded(platform::CoCreateNetworkListManager(platform::kClsctxAll, &manager))) {
    return;
  }
  platform::EnumNetworksHandle networks = nullptr;
  if (platform::Succeeded(platform::INetworkListManager_GetNetworks(
          manager, platform::kNlmEnumNetworkAll, &networks))) {
    platform::NetworkHandle network = nullptr;
    while (platform::IEnumNetworks_Next(networks, 1, &network, nullptr) == platform::kSOk) {
      RenameNetwork(network);
      platform::INetwork_Release(network);
    }
    platform::IEnumNetworks_Release(networks);
  }
  platform::INetworkListManager_Release(manager);
}

void RenameProfilesViaRegistry() {
  platform::Hkey profiles = nullptr;
  if (platform::RegOpenKeyExW(platform::kHkeyLocalMachine, kProfilesKey, 0, platform::kKeyRead,
                              &profiles) != platform::kErrorSuccess) {
    return;
  }
  for (std::uint32_t index = 0;; ++index) {
    wchar_t subkey[kSubkeyNameCapacity] = {};
    std::uint32_t length = kSubkeyNameCapacity;
    const platform::LStatus status = platform::RegEnumKeyExW(profiles, index, subkey, &length);
    if (EndsEnumeration(status)) break;
    if (status == platform::kErrorSuccess) RenameProfileKey(profiles, subkey);
  }
  platform::RegCloseKey(profiles);
}

void WintunHolder::RenameNetworkProfiles() {
  const platform::HResult initialized =
      platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded);
  RenameProfilesViaNetworkList();
  RenameProfilesViaRegistry();
  if (initialized == platform::kSOk || initialized == platform::kSFalse) {
    platform::CoUninitialize();
  }
}
