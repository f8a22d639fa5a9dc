// The simulated machine's devices, as SetupAPI lists them: the "devices"
// document holds the devices the machine knows beyond its adapters (Wintun's
// devices, devices left behind that are no longer present), and every adapter
// of the "network" document with a device instance id stands for a present
// network device of its own. A present device is bound to its adapter by the
// instance id: removing the device removes the adapter, in one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"

namespace platform::sim {

// {4d36e972-e325-11ce-bfc1-08002be10318}: GUID_DEVCLASS_NET as Windows
// writes class GUIDs.
inline constexpr char kNetClassGuid[] = "{4d36e972-e325-11ce-bfc1-08002be10318}";

struct Device {
  // "SWD\Wintun\{3F2A9C51-...}", "ROOT\NET\0000", ... (UTF-8).
  std::string instanceId;
  std::string classGuid = kNetClassGuid;
  // SPDRP_FRIENDLYNAME; empty when the device has none.
  std::string friendlyName;
  // SPDRP_DEVICEDESC.
  std::string description;
  // A device that is not present is listed only without DIGCF_PRESENT and
  // has no adapter.
  bool present = false;
  // The process whose Wintun handle keeps the device (it goes with the
  // process, as the adapter does); pid 0 when the system keeps it.
  Owner owner;
  // The subkey of the network profile the network list manager made for the
  // device's network, once a session connected it.
  std::string networkProfile;
  bool operator==(const Device&) const = default;
};

// The "devices" document.
struct Devices {
  static constexpr char kName[] = "devices";
  static constexpr int kVersion = 1;
  std::vector<Device> devices;
  // One line per device:
  //   device id=SWD\Wintun\{...} class={4d36e972-...} name=Norvane
  //     desc=Norvane%20WinTUN present=yes owner=1234/5678 profile={...}
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  // Devices whose keeping process has ended go, as their adapters do.
  bool SweepDeadOwners();
  bool operator==(const Devices&) const = default;
};

// Instance ids compare ignoring ASCII letter case, as Windows compares them.
bool SameInstanceId(std::string_view a, std::string_view b);

// Every device SetupAPI lists, in its order: the stored devices, then the
// adapters' devices not stored.
std::vector<Device> ListDevices(Transaction& transaction);
std::optional<Device> FindDevice(Transaction& transaction, std::string_view instanceId);
// Removes the device and its adapter; false when there is no such device.
bool RemoveDevice(Transaction& transaction, std::string_view instanceId);

// Stores a device for norvane-sim and tests (replacing one with the same
// instance id); a present one gets its adapter, a Wintun one when the id
// names Wintun's enumerator, an Ethernet one otherwise.
void AddDevice(Transaction& transaction, const Device& device);

// A new random GUID (version 4).
Guid NewGuid();
// "{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}", upper case as Wintun writes its
// instance ids, and back.
std::string FormatGuid(const Guid& guid);
std::optional<Guid> ParseGuid(std::string_view text);

}  // namespace platform::sim
