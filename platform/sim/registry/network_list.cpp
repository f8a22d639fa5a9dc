// COM and the network list manager on the simulated host. The apartment is
// the calling thread's, counted as COM counts it. The manager's networks are
// the machine's network profiles; a network is connected while an adapter
// whose device it belongs to carries traffic. Renaming a network writes its
// profile's "ProfileName" and needs administrator rights.
#include "platform/network_list.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/network_profiles.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace platform {

// Holds only its reference count; networks are read when GetNetworks is called.
struct NetworkListManagerObject {
  std::uint32_t references = 1;
};

// profiles is the listing taken when the enumerator was created. next indexes the first profile
// Next has not yet handed out.
struct EnumNetworksObject {
  std::uint32_t references = 1;
  std::vector<std::wstring> profiles;
  std::size_t next = 0;
};

// Names its profile subkey only. GetName reads the registry afresh each time, so a rename or
// deletion after enumeration shows up.
struct NetworkObject {
  std::uint32_t references = 1;
  std::wstring profile;
};

namespace {

using sim::Registry;
using sim::Transaction;

// Returned by the listing transaction in Networks, which writes nothing.
constexpr std::uint32_t kReadOnly = 1;

// The calling thread's COM state: how many initializations are still open and the threading model
// fixed by the first one.
struct Apartment {
  int initializations = 0;
  std::uint32_t model = kCoinitMultithreaded;
};

// thread_local gives each thread its own apartment, as COM does.
thread_local Apartment apartment;

// Asks the simulator's fault injection whether this call on this subject should fail. If so, the
// caller returns the injected code as an HResult instead of doing the work.
std::optional<HResult> Fault(const char* call, const std::wstring& subject) {
  const auto fault = sim::InjectedFault(call, sim::Utf8FromWide(subject));
  if (!fault) return std::nullopt;
  return static_cast<HResult>(*fault);
}

std::wstring ProfilePath(const std::wstring& profile) {
  return sim::RegistryPath(sim::kNetworkProfilesKey, profile);
}

// A profile has no name when its key or its ProfileName value is missing, or the value is not
// REG_SZ. Such profiles are left out of listings, and GetName reports file not found for them.
std::optional<std::wstring> ProfileName(const Registry& registry, const std::wstring& profile) {
  const sim::RegistryKeyEntry* key = registry.Find(ProfilePath(profile));
  const sim::RegistryValue* name =
      key == nullptr ? nullptr : key->FindValue(sim::kProfileNameValue);
  if (name == nullptr || name->type != kRegSz) return std::nullopt;
  return sim::ValueText(*name);
}

// A profile is connected when some device whose networkProfile matches it has an adapter, matched
// by device instance id, that passes CarriesRoutes.
bool IsConnected(Transaction& transaction, const std::wstring& profile) {
  const std::string key = sim::Utf8FromWide(profile);
  for (const sim::Device& device : transaction.Get<sim::Devices>().devices) {
    if (!sim::SameInstanceId(device.networkProfile, key)) continue;
    for (const sim::Adapter& adapter : transaction.Get<sim::Network>().adapters) {
      if (sim::SameInstanceId(adapter.deviceInstanceId, device.instanceId) &&
          sim::CarriesRoutes(adapter)) {
        return true;
      }
    }
  }
  return false;
}

// flags select connected networks, disconnected networks or both. For example,
// kNlmEnumNetworkConnected alone lists only profiles that IsConnected accepts.
std::vector<std::wstring> Networks(std::uint32_t flags) {
  std::vector<std::wstring> listed;
  sim::Transact([&](Transaction& transaction) {
    const Registry& registry = transaction.Get<Registry>();
    for (const std::wstring& profile : registry.SubkeyNames(sim::kNetworkProfilesKey)) {
      if (!ProfileName(registry, profile)) continue;
      const std::uint32_t state = IsConnected(transaction, profile) ? kNlmEnumNetworkConnected
                                                                    : kNlmEnumNetworkDisconnected;
      if ((flags & state) != 0) listed.push_back(profile);
    }
    return kReadOnly;
  });
  return listed;
}

// Deletes the object when its count reaches zero, and returns the count that is left.
template <class Object>
std::uint32_t ReleaseObject(Object* object) {
  const std::uint32_t left = --object->references;
  if (left == 0) delete object;
  return left;
}

}  // namespace

HResult CoInitializeEx(void* reserved, std::uint32_t coInit) {
  if (reserved != nullptr) return kEInvalidArg;
  // Only the apartment-threaded bit decides the model; other bits are ignored.
  const std::uint32_t model = coInit & kCoinitApartmentThreaded;
  // The first call returns S_OK. A later call with the same model counts up and returns S_FALSE. A
  // different model gets RPC_E_CHANGED_MODE without counting, for example multithreaded first,
  // then apartment-threaded.
  if (apartment.initializations == 0) {
    apartment = {1, model};
    return kSOk;
  }
  if (apartment.model != model) return kRpcEChangedMode;
  ++apartment.initializations;
  return kSFalse;
}

void CoUninitialize() {
  // Extra calls past the last initialization are ignored rather than driving the count negative.
  if (apartment.initializations > 0) --apartment.initializations;
}

Bstr SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  // A BSTR carries its byte length in the four bytes before its text.
  auto* memory = new std::uint32_t[1 + (length + 1) * sizeof(wchar_t) / sizeof(std::uint32_t)];
  // The prefix holds the length in bytes, not characters, and does not count the terminator.
  memory[0] = static_cast<std::uint32_t>(length * sizeof(wchar_t));
  auto* bstr = reinterpret_cast<wchar_t*>(memory + 1);
  std::wmemcpy(bstr, text, length + 1);
  return bstr;
}

void SysFreeString(Bstr text) {
  // Steps back over the length prefix to free the array SysAllocString allocated, so it must be
  // given only strings from SysAllocString.
  if (text != nullptr) delete[](reinterpret_cast<std::uint32_t*>(text) - 1);
}

HResult CoCreateNetworkListManager(std::uint32_t clsContext, NetworkListManagerHandle* manager) {
  if (manager == nullptr) return kEPointer;
  *manager = nullptr;
  // *manager is already null here, so every failure leaves the caller with no object.
  if (apartment.initializations == 0) return kCoENotInitialized;
  if ((clsContext & kClsctxInprocServer) == 0) return kRegdbEClassNotReg;
  if (const auto fault = Fault("CoCreateNetworkListManager", L"")) return *fault;
  *manager = new NetworkListManagerObject;
  return kSOk;
}

HResult INetworkListManager_GetNetworks(NetworkListManagerHandle manager, std::uint32_t flags,
                                        EnumNetworksHandle* networks) {
  if (manager == nullptr || networks == nullptr) return kEPointer;
  *networks = nullptr;
  // Flags outside kNlmEnumNetworkAll are refused.
  if ((flags & ~kNlmEnumNetworkAll) != 0) return kEInvalidArg;
  if (const auto fault = Fault("INetworkListManager_GetNetworks", L"")) return *fault;
  *networks = new EnumNetworksObject{1, Networks(flags), 0};
  return kSOk;
}

HResult IEnumNetworks_Next(EnumNetworksHandle networks, std::uint32_t count, NetworkHandle* network,
                           std::uint32_t* fetched) {
  // fetched may be null only when exactly one network is asked for.
  if (networks == nullptr || network == nullptr || (fetched == nullptr && count != 1)) {
    return kEPointer;
  }
  std::uint32_t given = 0;
  while (given < count && networks->next < networks->profiles.size()) {
    // Each handed-out network is a new object the caller owns and frees with INetwork_Release.
    network[given++] = new NetworkObject{1, networks->profiles[networks->next++]};
  }
  if (fetched != nullptr) *fetched = given;
  // For example, with count 3 and two profiles left, two are handed out and S_FALSE is returned.
  // Once the enumerator is exhausted, zero are handed out.
  return given == count ? kSOk : kSFalse;
}

HResult INetwork_GetName(NetworkHandle network, Bstr* name) {
  if (network == nullptr || name == nullptr) return kEPointer;
  *name = nullptr;
  if (const auto fault = Fault("INetwork_GetName", network->profile)) return *fault;
  const std::optional<std::wstring> text = ProfileName(sim::Read<Registry>(), network->profile);
  if (!text) return HResultFromWin32(kErrorFileNotFound);
  *name = SysAllocString(text->c_str());
  return kSOk;
}

HResult INetwork_SetName(NetworkHandle network, Bstr name) {
  if (network == nullptr || name == nullptr) return kEPointer;
  // An empty name is refused before any fault or rights check.
  if (*name == L'\0') return kEInvalidArg;
  if (const auto fault = Fault("INetwork_SetName", network->profile)) return *fault;
  if (!sim::HasAdminRights()) return kEAccessDenied;
  const std::uint32_t result = sim::Transact([&](Transaction& transaction) {
    sim::RegistryKeyEntry* key = transaction.Get<Registry>().Find(ProfilePath(network->profile));
    // The profile's key was removed after enumeration; HResultFromWin32 turns this into file not
    // found.
    if (key == nullptr) return kErrorFileNotFound;
    key->SetValue(sim::StringValue(sim::kProfileNameValue, name));
    return sim::kTransactionSucceeded;
  });
  return HResultFromWin32(result);
}

// Each Release drops one reference to the object and returns how many are left.
std::uint32_t INetworkListManager_Release(NetworkListManagerHandle manager) {
  return ReleaseObject(manager);
}

std::uint32_t IEnumNetworks_Release(EnumNetworksHandle networks) {
  return ReleaseObject(networks);
}

std::uint32_t INetwork_Release(NetworkHandle network) {
  return ReleaseObject(network);
}

}  // namespace platform
