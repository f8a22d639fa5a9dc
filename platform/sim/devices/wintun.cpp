// The sim's wintun.dll: the functions act on the machine's devices and
// network as Wintun 0.14 documents them. Creating an adapter needs
// administrator rights and adds a device "SWD\Wintun\{GUID}" with its
// adapter, without media until a session starts; a name already in use gets
// the first free " N" suffix from 2 on, as Wintun names a duplicate. Closing
// the handle that created the adapter removes it, and so does the end of the
// creating process. A session connects the adapter's media while it runs and
// while the process that started it lives. Opening needs administrator rights too: Wintun's device
// objects are open to SYSTEM and administrators only.
#include <string>

#include "files/sim_libraries.h"
#include "platform/handle.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/network_profiles.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/wintun.h"
#include "sim_internal.h"

namespace platform {

struct WintunAdapter {
  std::string instanceId;
  // A handle that created the adapter removes it when closed.
  bool created = false;
};

struct WintunSession {
  std::string instanceId;
};

namespace {

using sim::Transaction;
using sim::detail::SetLastError;

constexpr std::string_view kWintunEnumerator = "SWD\\Wintun\\";

template <class Handle>
Handle Failed(std::uint32_t error) {
  SetLastError(error);
  return nullptr;
}

bool IsWintunDevice(std::string_view instanceId) {
  return instanceId.size() > kWintunEnumerator.size() &&
         sim::SameInstanceId(instanceId.substr(0, kWintunEnumerator.size()), kWintunEnumerator);
}

// The name itself when no adapter carries it, else "name N" with the first
// free N from 2.
std::string FreeAdapterName(sim::Network& network, const std::string& name) {
  std::string candidate = name;
  for (int suffix = 2; sim::FindAdapterByName(network, candidate) != nullptr; ++suffix) {
    candidate = name + " " + std::to_string(suffix);
  }
  return candidate;
}

sim::Adapter* AdapterOfDevice(sim::Network& network, std::string_view instanceId) {
  for (sim::Adapter& adapter : network.adapters) {
    if (sim::SameInstanceId(adapter.deviceInstanceId, instanceId)) return &adapter;
  }
  return nullptr;
}

bool IsPowerOfTwo(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

WintunAdapterHandle NORVANE_WINTUN_CALL CreateAdapter(const wchar_t* name,
                                                      const wchar_t* tunnelType,
                                                      const Guid* requestedGuid) {
  if (name == nullptr || tunnelType == nullptr || *name == L'\0') {
    return Failed<WintunAdapterHandle>(kErrorInvalidParameter);
  }
  if (const auto fault = sim::InjectedFault("WintunCreateAdapter", sim::Utf8FromWide(name))) {
    return Failed<WintunAdapterHandle>(*fault);
  }
  if (!sim::HasAdminRights()) return Failed<WintunAdapterHandle>(kErrorAccessDenied);
  sim::Device device;
  device.instanceId = std::string(kWintunEnumerator) +
                      sim::FormatGuid(requestedGuid != nullptr ? *requestedGuid : sim::NewGuid());
  device.description = sim::Utf8FromWide(tunnelType);
  device.present = true;
  device.owner = sim::CurrentOwner();
  const std::uint32_t result = sim::Transact([&](Transaction& transaction) {
    const std::optional<sim::Device> existing = sim::FindDevice(transaction, device.instanceId);
    if (existing && existing->present) return kErrorAlreadyExists;
    device.friendlyName = FreeAdapterName(transaction.Get<sim::Network>(), sim::Utf8FromWide(name));
    sim::AddDevice(transaction, device);
    return sim::kTransactionSucceeded;
  });
  if (result != sim::kTransactionSucceeded) return Failed<WintunAdapterHandle>(result);
  return new WintunAdapter{device.instanceId, true};
}

WintunAdapterHandle NORVANE_WINTUN_CALL OpenAdapter(const wchar_t* name) {
  if (name == nullptr) return Failed<WintunAdapterHandle>(kErrorInvalidParameter);
  if (const auto fault = sim::InjectedFault("WintunOpenAdapter", sim::Utf8FromWide(name))) {
    return Failed<WintunAdapterHandle>(*fault);
  }
  if (!sim::HasAdminRights()) return Failed<WintunAdapterHandle>(kErrorAccessDenied);
  sim::Network network = sim::Read<sim::Network>();
  const sim::Adapter* adapter = sim::FindAdapterByName(network, sim::Utf8FromWide(name));
  if (adapter == nullptr || !IsWintunDevice(adapter->deviceInstanceId)) {
    return Failed<WintunAdapterHandle>(kErrorFileNotFound);
  }
  return new WintunAdapter{adapter->deviceInstanceId, false};
}

void NORVANE_WINTUN_CALL CloseAdapter(WintunAdapterHandle adapter) {
  if (adapter == nullptr) return;
  if (adapter->created) {
    sim::Transact([&](Transaction& transaction) {
      sim::RemoveDevice(transaction, adapter->instanceId);
      return sim::kTransactionSucceeded;
    });
  }
  delete adapter;
}

WintunSessionHandle NORVANE_WINTUN_CALL StartSession(WintunAdapterHandle adapter,
                                                     std::uint32_t capacity) {
  if (adapter == nullptr || !IsPowerOfTwo(capacity) || capacity < kWintunMinRingCapacity ||
      capacity > kWintunMaxRingCapacity) {
    return Failed<WintunSessionHandle>(kErrorInvalidParameter);
  }
  const std::uint32_t result = sim::Transact([&](Transaction& transaction) {
    sim::Adapter* bound = AdapterOfDevice(transaction.Get<sim::Network>(), adapter->instanceId);
    if (bound == nullptr) return kErrorFileNotFound;
    bound->connected = true;
    bound->session = sim::CurrentOwner();
    sim::NameConnectedNetwork(transaction, adapter->instanceId);
    return sim::kTransactionSucceeded;
  });
  if (result != sim::kTransactionSucceeded) return Failed<WintunSessionHandle>(result);
  return new WintunSession{adapter->instanceId};
}

void NORVANE_WINTUN_CALL EndSession(WintunSessionHandle session) {
  if (session == nullptr) return;
  sim::Transact([&](Transaction& transaction) {
    if (sim::Adapter* bound =
            AdapterOfDevice(transaction.Get<sim::Network>(), session->instanceId)) {
      bound->connected = false;
      bound->session = sim::Owner{};
    }
    return sim::kTransactionSucceeded;
  });
  delete session;
}

template <class Function>
FarProc Export(Function* function) {
  return reinterpret_cast<FarProc>(function);
}

}  // namespace

namespace sim::detail {

FarProc WintunExport(std::string_view name) {
  if (name == kWintunCreateAdapterName) return Export<WintunCreateAdapterFunc>(&CreateAdapter);
  if (name == kWintunOpenAdapterName) return Export<WintunOpenAdapterFunc>(&OpenAdapter);
  if (name == kWintunCloseAdapterName) return Export<WintunCloseAdapterFunc>(&CloseAdapter);
  if (name == kWintunStartSessionName) return Export<WintunStartSessionFunc>(&StartSession);
  if (name == kWintunEndSessionName) return Export<WintunEndSessionFunc>(&EndSession);
  return nullptr;
}

}  // namespace sim::detail

}  // namespace platform
