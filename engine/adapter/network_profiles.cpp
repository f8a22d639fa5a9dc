/*
 * Renames the tunnel's network profiles to the kProfileName constant, in two passes.
 * RenameProfilesViaNetworkList walks every network the network list manager reports and renames
 * through INetwork; RenameProfilesViaRegistry walks the subkeys of the Profiles registry key and
 * rewrites their ProfileName value. Both passes pick profiles with IsTunnelProfileName, so a
 * profile already carrying kProfileName is not touched again. WintunHolder::RenameNetworkProfiles
 * runs the network list pass first, then the registry pass, inside one multithreaded COM
 * initialization. Any failure ends that path or skips that profile quietly; only successful
 * renames are logged.
 */
#include "engine/adapter/network_profiles.h"

#include <string>

#include "engine/adapter/wintun_holder.h"
#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/handle.h"
#include "platform/network_list.h"
#include "platform/registry.h"

namespace norvane {

namespace {

constexpr wchar_t kProfileName[] = L"Norvane Network";
constexpr wchar_t kProfilesKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
constexpr wchar_t kProfileNameValue[] = L"ProfileName";
// Subkey name capacity in characters, as RegEnumKeyExW counts it.
constexpr std::uint32_t kSubkeyNameCapacity = 256;
// A byte count; the ProfileName buffer has this many bytes over sizeof(wchar_t) elements, so the
// size handed to the query matches the array.
constexpr std::size_t kProfileNameBufferBytes = 512;

// A profile named after the tunnel adapter; "Norvane Network" itself does not
// match the adapter name rule, so it is left alone.
bool IsTunnelProfileName(const wchar_t* name) {
  return IsNorvaneAdapterName(name);
}

void RenameNetwork(platform::NetworkHandle network) {
  platform::UniqueBstr name;
  // A name that cannot be read, or that fails the adapter-name rule, leaves the network as it is.
  if (!platform::Succeeded(platform::INetwork_GetName(network, name.Put())) ||
      !IsTunnelProfileName(name.Get())) {
    return;
  }
  const platform::UniqueBstr newName(platform::SysAllocString(kProfileName));
  if (platform::Succeeded(platform::INetwork_SetName(network, newName.Get()))) {
    WriteTunnelLog("WintunHolder: renamed network profile to Norvane Network");
  }
}

void RenameProfileKey(platform::Hkey profiles, const wchar_t* subkey) {
  platform::UniqueHkey owned;
  // Opened with set-value rights as well as read, because the value is read and then rewritten; a
  // profile that will not open is skipped.
  if (platform::RegOpenKeyExW(profiles, subkey, 0, platform::kKeyRead | platform::kKeySetValue,
                              owned.Put()) != platform::kErrorSuccess) {
    return;
  }
  const platform::Hkey profile = owned.Get();
  wchar_t name[kProfileNameBufferBytes / sizeof(wchar_t)] = {};
  std::uint32_t type = 0;
  // In and out: it starts as the buffer's byte size, and the query overwrites it with the size it
  // stored.
  std::uint32_t size = sizeof(name);
  const bool read = platform::RegQueryValueExW(profile, kProfileNameValue, &type,
                                               reinterpret_cast<std::uint8_t*>(name),
                                               &size) == platform::kErrorSuccess;
  // Forces a terminator even when the stored value fills the whole buffer, so the name test cannot
  // read past the array.
  name[std::size(name) - 1] = L'\0';
  // The && chain writes only a value that was read and is REG_SZ; sizeof(kProfileName) counts the
  // terminating null, as REG_SZ data carries it.
  if (read && type == platform::kRegSz && IsTunnelProfileName(name) &&
      platform::RegSetValueExW(profile, kProfileNameValue, platform::kRegSz,
                               reinterpret_cast<const std::uint8_t*>(kProfileName),
                               sizeof(kProfileName)) == platform::kErrorSuccess) {
    WriteTunnelLog("WintunHolder: registry ProfileName set to Norvane Network");
  }
}

// An enumeration error that will not go away at the next index: the key
// itself is gone or the handle is bad.
bool EndsEnumeration(platform::LStatus status) {
  return status == platform::kErrorNoMoreItems || status == platform::kErrorKeyDeleted ||
         status == platform::kErrorInvalidHandle;
}

}  // namespace

void RenameProfilesViaNetworkList() {
  platform::UniqueNetworkListManager manager;
  if (!platform::Succeeded(
          platform::CoCreateNetworkListManager(platform::kClsctxAll, manager.Put()))) {
    return;
  }
  platform::UniqueEnumNetworks networks;
  // kNlmEnumNetworkAll lists disconnected networks too, not only connected ones.
  if (!platform::Succeeded(platform::INetworkListManager_GetNetworks(
          manager.Get(), platform::kNlmEnumNetworkAll, networks.Put()))) {
    return;
  }
  platform::UniqueNetwork network;
  // One network per call; any result but S_OK, including S_FALSE at the end of the list, stops the
  // loop.
  while (platform::IEnumNetworks_Next(networks.Get(), 1, network.Put(), nullptr) ==
         platform::kSOk) {
    RenameNetwork(network.Get());
  }
}

void RenameProfilesViaRegistry() {
  platform::UniqueHkey profiles;
  // Read-only here; RenameProfileKey reopens each subkey with write rights.
  if (platform::RegOpenKeyExW(platform::kHkeyLocalMachine, kProfilesKey, 0, platform::kKeyRead,
                              profiles.Put()) != platform::kErrorSuccess) {
    return;
  }
  for (std::uint32_t index = 0;; ++index) {
    wchar_t subkey[kSubkeyNameCapacity] = {};
    // Reset on every pass because RegEnumKeyExW overwrites the length with that of the name it
    // returned.
    std::uint32_t length = kSubkeyNameCapacity;
    const platform::LStatus status =
        platform::RegEnumKeyExW(profiles.Get(), index, subkey, &length);
    // Any other failure skips only this index, and the walk goes on with the next one.
    if (EndsEnumeration(status)) break;
    if (status == platform::kErrorSuccess) RenameProfileKey(profiles.Get(), subkey);
  }
}

void WintunHolder::RenameNetworkProfiles() {
  // Stays alive to the end of the function, so both passes run inside this COM initialization.
  const platform::ComInitialization com(platform::kCoinitMultithreaded);
  RenameProfilesViaNetworkList();
  RenameProfilesViaRegistry();
}

}  // namespace norvane
