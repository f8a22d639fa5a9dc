/*
 * Creates network profiles in the registry and links devices to them. AddNetworkProfile makes a
 * subkey named by a new GUID, with the name as both ProfileName and Description and a public
 * category. NameConnectedNetwork gives each matching device still without a profile a new profile
 * and stores the subkey name on the device.
 */
#include "platform/sim/network_profiles.h"

#include "platform/sim/devices.h"
#include "platform/sim/network.h"
#include "platform/sim/text.h"

namespace platform::sim {

namespace {

// Category 0: a public network, what Windows gives a network it has not
// been told about.
constexpr std::uint32_t kPublicCategory = 0;

}  // namespace

std::wstring AddNetworkProfile(Registry& registry, std::wstring_view name) {
  const std::wstring subkey = WideFromUtf8(FormatGuid(NewGuid()));
  RegistryKeyEntry& profile = registry.Create(RegistryPath(kNetworkProfilesKey, subkey));
  profile.SetValue(StringValue(kProfileNameValue, name));
  profile.SetValue(StringValue(L"Description", name));
  profile.SetValue(DwordValue(L"Category", kPublicCategory));
  return subkey;
}

void NameConnectedNetwork(Transaction& transaction, std::string_view instanceId) {
  for (Device& device : transaction.Get<Devices>().devices) {
    if (!SameInstanceId(device.instanceId, instanceId) || !device.networkProfile.empty()) continue;
    std::string name;
    for (const Adapter& adapter : transaction.Get<Network>().adapters) {
      // When several adapters match, the last one's name is used. When none match, the profile's
      // name is empty.
      if (SameInstanceId(adapter.deviceInstanceId, instanceId)) name = adapter.friendlyName;
    }
    device.networkProfile =
        Utf8FromWide(AddNetworkProfile(transaction.Get<Registry>(), WideFromUtf8(name)));
  }
}

}  // namespace platform::sim
