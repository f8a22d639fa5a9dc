// The simulated machine's network profiles: one subkey per network under
// the profiles key of the registry, its name in the REG_SZ "ProfileName".
// The network list manager lists the same profiles. As on Windows, the first
// time a Wintun session connects an adapter's network, the manager makes a
// profile for it named after the adapter.
#pragma once

#include <string>
#include <string_view>

#include "platform/sim/registry.h"
#include "platform/sim/state.h"

namespace platform::sim {

inline constexpr wchar_t kNetworkProfilesKey[] =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
inline constexpr wchar_t kProfileNameValue[] = L"ProfileName";

// Adds a profile with the name; returns its subkey name, a new GUID text.
std::wstring AddNetworkProfile(Registry& registry, std::wstring_view name);

// Gives the device's network its profile when it has none yet.
void NameConnectedNetwork(Transaction& transaction, std::string_view instanceId);

}  // namespace platform::sim
