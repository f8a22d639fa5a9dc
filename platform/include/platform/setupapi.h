// SetupAPI: the machine's devices by setup class, and their removal.
//
// SP_DEVINFO_DATA, SP_CLASSINSTALL_HEADER and SP_REMOVEDEVICE_PARAMS keep
// Windows' layout and field names; the functions return BOOL with the error
// in GetLastError, as Windows reports it.
#pragma once

#include <cstdint>

#include "platform/guid.h"
#include "platform/handle.h"

namespace platform {

struct DeviceInfoSet;
// HDEVINFO.
using HDevInfo = DeviceInfoSet*;
inline HDevInfo const kInvalidDevInfo = reinterpret_cast<HDevInfo>(static_cast<std::intptr_t>(-1));

// GUID_DEVCLASS_NET: network adapters.
inline constexpr Guid kGuidDevclassNet = {
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// SetupDiGetClassDevsW flags.
inline constexpr std::uint32_t kDigcfDefault = 0x01;
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfAllClasses = 0x04;
inline constexpr std::uint32_t kDigcfProfile = 0x08;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;

// Device registry properties.
inline constexpr std::uint32_t kSpdrpDeviceDesc = 0x00;
inline constexpr std::uint32_t kSpdrpFriendlyName = 0x0C;

// Install functions and removal scopes.
inline constexpr std::uint32_t kDifRemove = 0x05;
inline constexpr std::uint32_t kDiRemoveDeviceGlobal = 0x1;
inline constexpr std::uint32_t kDiRemoveDeviceConfigSpecific = 0x2;

// Errors SetupAPI reports beyond the system's own.
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
inline constexpr std::uint32_t kErrorClassMismatch = 0xE0000201;
inline constexpr std::uint32_t kErrorNoSuchDevinst = 0xE000020B;
inline constexpr std::uint32_t kErrorDiDoDefault = 0xE000020E;

// SP_DEVINFO_DATA. cbSize must be sizeof(SpDevinfoData).
struct SpDevinfoData {
  std::uint32_t cbSize = sizeof(SpDevinfoData);
  Guid ClassGuid;
  std::uint32_t DevInst = 0;
  std::uintptr_t Reserved = 0;
};

// SP_CLASSINSTALL_HEADER. cbSize must be sizeof(SpClassinstallHeader).
struct SpClassinstallHeader {
  std::uint32_t cbSize = sizeof(SpClassinstallHeader);
  std::uint32_t InstallFunction = 0;
};

// SP_REMOVEDEVICE_PARAMS.
struct SpRemovedeviceParams {
  SpClassinstallHeader ClassInstallHeader;
  std::uint32_t Scope = 0;
  std::uint32_t HwProfile = 0;
};

// The devices of a class (all classes with kDigcfAllClasses); without
// kDigcfPresent devices that are not present are listed too. enumerator and
// hwndParent may be null.
HDevInfo SetupDiGetClassDevsW(const Guid* classGuid, const wchar_t* enumerator, void* hwndParent,
                              std::uint32_t flags);
// An empty set, for devices of classGuid (any class when null).
HDevInfo SetupDiCreateDeviceInfoList(const Guid* classGuid, void* hwndParent);
bool SetupDiDestroyDeviceInfoList(HDevInfo deviceInfoSet);

struct DeviceInfoSetFamily {
  using Value = HDevInfo;
  static Value Empty() { return kInvalidDevInfo; }
  static bool Holds(Value set) { return set != nullptr && set != kInvalidDevInfo; }
  static void Close(Value set) { SetupDiDestroyDeviceInfoList(set); }
};
using UniqueDevInfo = Owned<DeviceInfoSetFamily>;

// The element at memberIndex; fails with ERROR_NO_MORE_ITEMS past the last.
bool SetupDiEnumDeviceInfo(HDevInfo deviceInfoSet, std::uint32_t memberIndex,
                           SpDevinfoData* deviceInfoData);
// Adds the device with this instance id to the set; deviceInfoData may be
// null.
bool SetupDiOpenDeviceInfoW(HDevInfo deviceInfoSet, const wchar_t* deviceInstanceId,
                            void* hwndParent, std::uint32_t openFlags,
                            SpDevinfoData* deviceInfoData);

// A property into buffer (bufferSize bytes). A property the device lacks
// fails with ERROR_INVALID_DATA, a buffer too small with
// ERROR_INSUFFICIENT_BUFFER; propertyRegDataType and requiredSize may be
// null.
bool SetupDiGetDeviceRegistryPropertyW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                       std::uint32_t property, std::uint32_t* propertyRegDataType,
                                       std::uint8_t* propertyBuffer,
                                       std::uint32_t propertyBufferSize,
                                       std::uint32_t* requiredSize);
// The device instance id into buffer (bufferSize characters, terminator
// included).
bool SetupDiGetDeviceInstanceIdW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                 wchar_t* deviceInstanceId, std::uint32_t deviceInstanceIdSize,
                                 std::uint32_t* requiredSize);

// Sets the parameters of the next install function for the element;
// classInstallParams may be null to clear them.
bool SetupDiSetClassInstallParamsW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                   const SpClassinstallHeader* classInstallParams,
                                   std::uint32_t classInstallParamsSize);
// Runs an install function (kDifRemove) on the element.
bool SetupDiCallClassInstaller(std::uint32_t installFunction, HDevInfo deviceInfoSet,
                               const SpDevinfoData* deviceInfoData);

}  // namespace platform
