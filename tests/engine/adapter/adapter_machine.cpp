/*
 * Test fixture that runs the adapter engine's tests on the simulated platform. Constructing it
 * makes the given identity the simulation's current one and moves the process into the work
 * folder, creating that folder if needed; destroying it restores the earlier folder and identity.
 * Changes to simulated devices and network profiles go through Change, which runs one transaction
 * and fails the test unless it succeeds. Queries read either inside a transaction or from a Read
 * snapshot of the network or the registry.
 */
#include "tests/engine/adapter/adapter_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/sim/libraries.h"
#include "platform/sim/network.h"
#include "platform/sim/network_profiles.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace norvane::test {

namespace {

using platform::sim::Transaction;

// The ASSERT is fatal only to this helper, so the caller carries on after a failed change.
void Change(const std::function<void(Transaction&)>& change) {
  ASSERT_EQ(platform::sim::Transact([&](Transaction& transaction) {
              change(transaction);
              return platform::sim::kTransactionSucceeded;
            }),
            platform::sim::kTransactionSucceeded);
}

}  // namespace

// The identity and folder in force are saved in the initializer list, before either one changes,
// so the destructor can restore them.
AdapterMachine::AdapterMachine(const platform::sim::Identity& identity)
    : previousIdentity_(platform::sim::CurrentIdentity()),
      previousDirectory_(std::filesystem::current_path()) {
  platform::sim::SetCurrentIdentity(identity);
  std::filesystem::create_directories(HostPath(kWorkFolder));
  // current_path throws on a folder that doesn't exist, which is why the folder is created first.
  std::filesystem::current_path(HostPath(kWorkFolder));
}

AdapterMachine::~AdapterMachine() {
  std::filesystem::current_path(previousDirectory_);
  platform::sim::SetCurrentIdentity(previousIdentity_);
}

void AdapterMachine::PlaceWintun(const std::wstring& windowsPath) const {
  ASSERT_TRUE(platform::sim::PlaceSimLibrary(windowsPath, "wintun"));
}

void AdapterMachine::AddDevice(const platform::sim::Device& device) const {
  Change([&](Transaction& transaction) { platform::sim::AddDevice(transaction, device); });
}

std::vector<std::string> AdapterMachine::DeviceIds() const {
  std::vector<std::string> ids;
  platform::sim::Transact([&](Transaction& transaction) {
    for (const platform::sim::Device& device : platform::sim::ListDevices(transaction)) {
      ids.push_back(device.instanceId);
    }
    return 1u;
  });
  return ids;
}

std::optional<platform::sim::Device> AdapterMachine::FindDevice(
    const std::string& instanceId) const {
  std::optional<platform::sim::Device> found;
  platform::sim::Transact([&](Transaction& transaction) {
    found = platform::sim::FindDevice(transaction, instanceId);
    return 1u;
  });
  return found;
}

std::vector<std::string> AdapterMachine::Adapters() const {
  std::vector<std::string> adapters;
  for (const platform::sim::Adapter& adapter :
       platform::sim::Read<platform::sim::Network>().adapters) {
    // Each adapter appears as its friendly name followed by " up" or " down", in the network's
    // order.
    adapters.push_back(adapter.friendlyName + (adapter.connected ? " up" : " down"));
  }
  return adapters;
}

std::vector<std::string> AdapterMachine::ProfileNames() const {
  const auto registry = platform::sim::Read<platform::sim::Registry>();
  std::vector<std::string> names;
  for (const std::wstring& subkey : registry.SubkeyNames(platform::sim::kNetworkProfilesKey)) {
    const auto* key =
        registry.Find(platform::sim::RegistryPath(platform::sim::kNetworkProfilesKey, subkey));
    const auto* name = key->FindValue(platform::sim::kProfileNameValue);
    // A profile with no name value gives an empty string. The list is sorted, so comparisons don't
    // depend on the order the registry keeps its subkeys in.
    names.push_back(name == nullptr ? ""
                                    : platform::sim::Utf8FromWide(platform::sim::ValueText(*name)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void AdapterMachine::AddProfile(const std::wstring& name) const {
  Change([&](Transaction& transaction) {
    platform::sim::AddNetworkProfile(transaction.Get<platform::sim::Registry>(), name);
  });
}

// A present device with the given id, friendly name and description; every other field keeps its
// default.
platform::sim::Device WintunDevice(const std::string& instanceId, const std::string& name,
                                   const std::string& description) {
  platform::sim::Device device;
  device.instanceId = instanceId;
  device.friendlyName = name;
  device.description = description;
  device.present = true;
  return device;
}

}  // namespace norvane::test
