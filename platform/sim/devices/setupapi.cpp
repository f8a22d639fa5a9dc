// SetupAPI over the machine's devices. A device information set is the
// process's own list of devices, as on Windows; what an element shows
// (its properties, whether it still exists) is read from the machine when it
// is asked for. Removing a device needs administrator rights. The sim models
// the removal install function only, and the flags DIGCF_PRESENT and
// DIGCF_ALLCLASSES; other install functions and flags fail as invalid.
#include "platform/setupapi.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "sim_internal.h"

namespace platform {

// An element keeps only the instance id and class text it was listed with; names and presence are
// read from the machine each time they are asked for. An element's position plus one is what
// Describe writes to SP_DEVINFO_DATA.Reserved.
struct DeviceInfoSet {
  struct Element {
    std::string instanceId;
    std::string classGuid;
  };
  // The class every element must have; none for a set of any class.
  std::optional<std::string> classGuid;
  std::vector<Element> elements;
};

namespace {

using sim::Device;
using sim::detail::Fail;

// A flag bit outside these makes SetupDiGetClassDevsW fail with ERROR_INVALID_FLAGS.
constexpr std::uint32_t kModeledFlags = kDigcfDefault | kDigcfPresent | kDigcfAllClasses;
// What a transaction that only reads returns, so that it writes nothing.
constexpr std::uint32_t kReadOnly = 1;

// A handle counts only while it is in this table, so a destroyed or unknown handle fails as an
// invalid handle without being dereferenced.
class SetTable {
 public:
  HDevInfo Add(DeviceInfoSet set) {
    auto* created = new DeviceInfoSet(std::move(set));
    std::lock_guard lock(mutex_);
    sets_.insert(created);
    return created;
  }

  bool Holds(HDevInfo set) {
    std::lock_guard lock(mutex_);
    return sets_.count(set) == 1;
  }

  bool Destroy(HDevInfo set) {
    {
      std::lock_guard lock(mutex_);
      // The set is taken out under the lock and deleted after it, so Holds on another thread stops
      // reporting it before the memory goes.
      if (sets_.erase(set) == 0) return false;
    }
    delete set;
    return true;
  }

 private:
  std::mutex mutex_;
  std::set<HDevInfo> sets_;
};

// Never destroyed: exit-time destructors still make these calls.
SetTable& Sets() {
  static SetTable& table = *new SetTable;
  return table;
}

// The error code a test injected for this call and subject, if any; each call that takes an
// injected fault fails with it.
std::optional<std::uint32_t> Fault(const char* call, std::string_view subject) {
  return sim::InjectedFault(call, subject);
}

// What the machine lists now, without changing it.
std::vector<Device> CurrentDevices() {
  std::vector<Device> devices;
  sim::Transact([&](sim::Transaction& transaction) {
    devices = sim::ListDevices(transaction);
    return kReadOnly;
  });
  return devices;
}

// Looked up anew on every call, so a device removed since its set was built is not found.
std::optional<Device> CurrentDevice(std::string_view instanceId) {
  for (Device& device : CurrentDevices()) {
    if (sim::SameInstanceId(device.instanceId, instanceId)) return std::move(device);
  }
  return std::nullopt;
}

bool SameGuidText(std::string_view a, std::string_view b) {
  // GUID texts compare with the same ASCII folding, so lower- and upper-case GUID text match.
  return sim::SameInstanceId(a, b);
}

bool Listed(const Device& device, const Guid* classGuid, std::wstring_view enumerator,
            std::uint32_t flags) {
  if ((flags & kDigcfPresent) != 0 && !device.present) return false;
  // Without DIGCF_ALLCLASSES the caller has already required a class GUID, so classGuid is not
  // null here.
  if ((flags & kDigcfAllClasses) == 0 &&
      !SameGuidText(device.classGuid, sim::FormatGuid(*classGuid))) {
    return false;
  }
  const std::string prefix = sim::Utf8FromWide(std::wstring(enumerator)) + "\\";
  // The id must start with the enumerator plus a backslash: L"SWD" matches "SWD\Wintun\{...}" but
  // not "SWDX\...". An empty enumerator matches every device.
  return enumerator.empty() ||
         sim::SameInstanceId(std::string_view(device.instanceId).substr(0, prefix.size()), prefix);
}

void Describe(const DeviceInfoSet::Element& element, std::size_t index, SpDevinfoData* data) {
  data->ClassGuid = sim::ParseGuid(element.classGuid).value_or(Guid{});
  // Both values are the index plus one, so a zeroed SP_DEVINFO_DATA never names an element.
  data->DevInst = static_cast<std::uint32_t>(index + 1);
  data->Reserved = index + 1;
}

// The element a SP_DEVINFO_DATA names, failing as Windows does.
DeviceInfoSet::Element* ElementOf(HDevInfo set, const SpDevinfoData* data) {
  if (!Sets().Holds(set)) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if (data == nullptr) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (data->cbSize != sizeof(SpDevinfoData)) {
    Fail(kErrorInvalidUserBuffer);
    return nullptr;
  }
  // Reserved 3 names elements[2]; 0 or a value past the end fails as an invalid parameter.
  if (data->Reserved == 0 || data->Reserved > set->elements.size()) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  return &set->elements[data->Reserved - 1];
}

// Copies a text with its terminator into a caller's buffer of capacity
// units (bytes or characters, as the call counts), reporting the units
// needed; ERROR_INSUFFICIENT_BUFFER when it does not fit.
bool CopyOut(const std::wstring& text, std::uint32_t unitSize, void* buffer, std::uint32_t capacity,
             std::uint32_t* required) {
  // The terminator is counted. The property call counts in bytes (unit 1) and the instance id call
  // in characters (unit sizeof(wchar_t)): "abc" needs 4 characters, or 4 * sizeof(wchar_t) bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  const auto units = static_cast<std::uint32_t>(bytes / unitSize);
  if (required != nullptr) *required = units;
  // The required size is reported even for a null buffer, so a caller can ask for the size first
  // and call again.
  if (buffer == nullptr || capacity < units) return Fail(kErrorInsufficientBuffer);
  std::memcpy(buffer, text.c_str(), bytes);
  return true;
}

}  // namespace

HDevInfo SetupDiGetClassDevsW(const Guid* classGuid, const wchar_t* enumerator, void* hwndParent,
                              std::uint32_t flags) {
  (void)hwndParent;
  // The checks run in Windows' order: flags, then the class, then any injected fault keyed by the
  // class GUID text (empty for none).
  if ((flags & ~kModeledFlags) != 0) {
    Fail(kErrorInvalidFlags);
    return kInvalidDevInfo;
  }
  if (classGuid == nullptr && (flags & kDigcfAllClasses) == 0) {
    Fail(kErrorInvalidParameter);
    return kInvalidDevInfo;
  }
  const std::string subject = classGuid == nullptr ? "" : sim::FormatGuid(*classGuid);
  if (const auto fault = Fault("SetupDiGetClassDevsW", subject)) {
    Fail(*fault);
    return kInvalidDevInfo;
  }
  DeviceInfoSet set;
  // The set is a snapshot: devices added to the machine later are not in it.
  for (const Device& device : CurrentDevices()) {
    if (Listed(device, classGuid, enumerator == nullptr ? L"" : enumerator, flags)) {
      set.elements.push_back({device.instanceId, device.classGuid});
    }
  }
  return Sets().Add(std::move(set));
}

// Starts empty; a class given here restricts which devices SetupDiOpenDeviceInfoW will add.
HDevInfo SetupDiCreateDeviceInfoList(const Guid* classGuid, void* hwndParent) {
  (void)hwndParent;
  if (const auto fault = Fault("SetupDiCreateDeviceInfoList", "")) {
    Fail(*fault);
    return kInvalidDevInfo;
  }
  DeviceInfoSet set;
  if (classGuid != nullptr) set.classGuid = sim::FormatGuid(*classGuid);
  return Sets().Add(std::move(set));
}

bool SetupDiDestroyDeviceInfoList(HDevInfo deviceInfoSet) {
  // Fails as an invalid handle for a set that is unknown or already destroyed.
  return Sets().Destroy(deviceInfoSet) || Fail(kErrorInvalidHandle);
}

bool SetupDiEnumDeviceInfo(HDevInfo deviceInfoSet, std::uint32_t memberIndex,
                           SpDevinfoData* deviceInfoData) {
  if (!Sets().Holds(deviceInfoSet)) return Fail(kErrorInvalidHandle);
  if (deviceInfoData == nullptr) return Fail(kErrorInvalidParameter);
  if (deviceInfoData->cbSize != sizeof(SpDevinfoData)) return Fail(kErrorInvalidUserBuffer);
  // ERROR_NO_MORE_ITEMS past the last element ends a caller's enumeration; the elements are not
  // checked against the machine here.
  if (memberIndex >= deviceInfoSet->elements.size()) return Fail(kErrorNoMoreItems);
  Describe(deviceInfoSet->elements[memberIndex], memberIndex, deviceInfoData);
  return true;
}

bool SetupDiOpenDeviceInfoW(HDevInfo deviceInfoSet, const wchar_t* deviceInstanceId,
                            void* hwndParent, std::uint32_t openFlags,
                            SpDevinfoData* deviceInfoData) {
  (void)hwndParent;
  if (!Sets().Holds(deviceInfoSet)) return Fail(kErrorInvalidHandle);
  if (deviceInstanceId == nullptr) return Fail(kErrorInvalidParameter);
  if (openFlags != 0) return Fail(kErrorInvalidFlags);
  if (deviceInfoData != nullptr && deviceInfoData->cbSize != sizeof(SpDevinfoData)) {
    return Fail(kErrorInvalidUserBuffer);
  }
  const std::string instanceId = sim::Utf8FromWide(deviceInstanceId);
  if (const auto fault = Fault("SetupDiOpenDeviceInfoW", instanceId)) return Fail(*fault);
  // The device must exist on the machine now, and must match the set's class when the set has one.
  const std::optional<Device> device = CurrentDevice(instanceId);
  if (!device) return Fail(kErrorNoSuchDevinst);
  if (deviceInfoSet->classGuid && !SameGuidText(*deviceInfoSet->classGuid, device->classGuid)) {
    return Fail(kErrorClassMismatch);
  }
  auto& elements = deviceInfoSet->elements;
  std::size_t index = 0;
  while (index < elements.size() && !sim::SameInstanceId(elements[index].instanceId, instanceId)) {
    ++index;
  }
  // An element already in the set for this id is reused, so opening a device twice adds it once.
  if (index == elements.size()) elements.push_back({device->instanceId, device->classGuid});
  if (deviceInfoData != nullptr) Describe(elements[index], index, deviceInfoData);
  return true;
}

bool SetupDiGetDeviceRegistryPropertyW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                       std::uint32_t property, std::uint32_t* propertyRegDataType,
                                       std::uint8_t* propertyBuffer,
                                       std::uint32_t propertyBufferSize,
                                       std::uint32_t* requiredSize) {
  const DeviceInfoSet::Element* element = ElementOf(deviceInfoSet, deviceInfoData);
  if (element == nullptr) return false;
  // Read from the machine again, so a device removed since listing fails with
  // ERROR_NO_SUCH_DEVINST.
  const std::optional<Device> device = CurrentDevice(element->instanceId);
  if (!device) return Fail(kErrorNoSuchDevinst);
  std::string text;
  if (property == kSpdrpFriendlyName) {
    text = device->friendlyName;
  } else if (property == kSpdrpDeviceDesc) {
    text = device->description;
  }
  // Only the friendly name and the description are modeled; any other property, or an empty text,
  // fails with ERROR_INVALID_DATA.
  if (text.empty()) return Fail(kErrorInvalidData);
  if (propertyRegDataType != nullptr) *propertyRegDataType = kRegSz;
  return CopyOut(sim::WideFromUtf8(text), 1, propertyBuffer, propertyBufferSize, requiredSize);
}

bool SetupDiGetDeviceInstanceIdW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                 wchar_t* deviceInstanceId, std::uint32_t deviceInstanceIdSize,
                                 std::uint32_t* requiredSize) {
  const DeviceInfoSet::Element* element = ElementOf(deviceInfoSet, deviceInfoData);
  if (element == nullptr) return false;
  // Taken from the element, not the machine, so this still answers after the device is gone.
  return CopyOut(sim::WideFromUtf8(element->instanceId), sizeof(wchar_t), deviceInstanceId,
                 deviceInstanceIdSize, requiredSize);
}

// The parameters are checked as Windows checks them; the removal the sim
// models needs none of their content.
bool SetupDiSetClassInstallParamsW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                   const SpClassinstallHeader* classInstallParams,
                                   std::uint32_t classInstallParamsSize) {
  if (!Sets().Holds(deviceInfoSet)) return Fail(kErrorInvalidHandle);
  const DeviceInfoSet::Element* element = nullptr;
  // Null device data is allowed, and then the fault's subject is empty.
  if (deviceInfoData != nullptr) {
    element = ElementOf(deviceInfoSet, deviceInfoData);
    if (element == nullptr) return false;
  }
  if (const auto fault =
          Fault("SetupDiSetClassInstallParamsW", element != nullptr ? element->instanceId : "")) {
    return Fail(*fault);
  }
  // Null parameters succeed without any further check.
  if (classInstallParams == nullptr) return true;
  if (classInstallParams->cbSize != sizeof(SpClassinstallHeader)) {
    return Fail(kErrorInvalidUserBuffer);
  }
  if (classInstallParams->InstallFunction != kDifRemove ||
      classInstallParamsSize != sizeof(SpRemovedeviceParams)) {
    return Fail(kErrorInvalidParameter);
  }
  const auto* removal = reinterpret_cast<const SpRemovedeviceParams*>(classInstallParams);
  if (removal->Scope != kDiRemoveDeviceGlobal && removal->Scope != kDiRemoveDeviceConfigSpecific) {
    return Fail(kErrorInvalidParameter);
  }
  return true;
}

bool SetupDiCallClassInstaller(std::uint32_t installFunction, HDevInfo deviceInfoSet,
                               const SpDevinfoData* deviceInfoData) {
  // Only DIF_REMOVE is modeled; any other install function fails before the set is checked.
  if (installFunction != kDifRemove) return Fail(kErrorInvalidParameter);
  const DeviceInfoSet::Element* element = ElementOf(deviceInfoSet, deviceInfoData);
  if (element == nullptr) return false;
  if (const auto fault = Fault("SetupDiCallClassInstaller", element->instanceId)) {
    return Fail(*fault);
  }
  // An injected fault is reported before the rights check.
  if (!sim::HasAdminRights()) return Fail(kErrorAccessDenied);
  // The machine has one hardware profile, so a removal from the current
  // profile removes the device as a global one does.
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    // A removal that finds neither a stored device nor a bound adapter fails with
    // ERROR_NO_SUCH_DEVINST; the element stays in the set either way.
    return sim::RemoveDevice(transaction, element->instanceId) ? sim::kTransactionSucceeded
                                                               : kErrorNoSuchDevinst;
  });
  return result == 0 || Fail(result);
}

}  // namespace platform
