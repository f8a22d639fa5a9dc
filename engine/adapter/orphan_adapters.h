// Removal of tunnel devices that earlier runs left behind: numbered tunnel
// adapters ("Norvane 2"), a "Norvane" Wintun device without the persistent
// adapter's GUID, Wintun devices whose name or description mentions
// tun2socks. The persistent adapter and other vendors' Wintun devices stay.
#pragma once

#include "platform/setupapi.h"

namespace norvane {

// Whether a network device is a leftover to remove, by its friendly name,
// device description and instance id (each may be null or empty).
bool IsOrphanWintunAdapter(const wchar_t* friendlyName, const wchar_t* description,
                           const wchar_t* instanceId);

// Enumerates the network devices, present or not, and removes the orphans;
// returns how many were removed.
int RemoveOrphanWintunAdapters();

// Removes one device of the set; a device already gone counts as removed.
bool RemoveWintunDevice(platform::HDevInfo deviceInfoSet, const platform::SpDevinfoData* device,
                        const wchar_t* instanceId);

}  // namespace norvane
