/*
 * Wraps the SetupAPI calls used to build device information sets, enumerate or open their
 * elements, read device properties and instance IDs, and run class installer functions such as
 * removal. The platform structures are checked at compile time against the Windows layouts, so
 * pointers to them are cast and passed directly without copying. A set comes from
 * SetupDiGetClassDevsW or SetupDiCreateDeviceInfoList and is released with
 * SetupDiDestroyDeviceInfoList. Element data filled by enumeration or opening is then passed to
 * the property, ID and installer calls.
 */
#include "platform/setupapi.h"

#include <cstddef>

#include <windows.h>

#include <setupapi.h>

namespace platform {

// Matching size and offsets make the reinterpret_casts below valid.
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(SpDevinfoData) == sizeof(SP_DEVINFO_DATA));
static_assert(offsetof(SpDevinfoData, ClassGuid) == offsetof(SP_DEVINFO_DATA, ClassGuid));
static_assert(offsetof(SpDevinfoData, DevInst) == offsetof(SP_DEVINFO_DATA, DevInst));
static_assert(offsetof(SpDevinfoData, Reserved) == offsetof(SP_DEVINFO_DATA, Reserved));
static_assert(sizeof(SpClassinstallHeader) == sizeof(SP_CLASSINSTALL_HEADER));
static_assert(sizeof(SpRemovedeviceParams) == sizeof(SP_REMOVEDEVICE_PARAMS));
static_assert(offsetof(SpRemovedeviceParams, Scope) == offsetof(SP_REMOVEDEVICE_PARAMS, Scope));
static_assert(offsetof(SpRemovedeviceParams, HwProfile) ==
              offsetof(SP_REMOVEDEVICE_PARAMS, HwProfile));
static_assert(kDigcfDefault == DIGCF_DEFAULT);
static_assert(kDigcfPresent == DIGCF_PRESENT);
static_assert(kDigcfAllClasses == DIGCF_ALLCLASSES);
static_assert(kDigcfProfile == DIGCF_PROFILE);
static_assert(kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE);
static_assert(kSpdrpDeviceDesc == SPDRP_DEVICEDESC);
static_assert(kSpdrpFriendlyName == SPDRP_FRIENDLYNAME);
static_assert(kDifRemove == DIF_REMOVE);
static_assert(kDiRemoveDeviceGlobal == DI_REMOVEDEVICE_GLOBAL);
static_assert(kDiRemoveDeviceConfigSpecific == DI_REMOVEDEVICE_CONFIGSPECIFIC);
static_assert(kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(kErrorInvalidFlags == ERROR_INVALID_FLAGS);
static_assert(kErrorInvalidUserBuffer == ERROR_INVALID_USER_BUFFER);
static_assert(kErrorClassMismatch == ERROR_CLASS_MISMATCH);
static_assert(kErrorNoSuchDevinst == ERROR_NO_SUCH_DEVINST);
static_assert(kErrorDiDoDefault == ERROR_DI_DO_DEFAULT);

namespace {

// Both handle types convert by static_cast, so a failure value from Windows reaches the caller
// unchanged.
HDEVINFO Native(HDevInfo set) {
  return static_cast<HDEVINFO>(set);
}

HDevInfo Ours(HDEVINFO set) {
  return static_cast<HDevInfo>(set);
}

const GUID* Native(const Guid* guid) {
  return reinterpret_cast<const GUID*>(guid);
}

// The structures share Windows' layout (checked above); SetupAPI takes the
// element data as non-const even where it only reads it.
SP_DEVINFO_DATA* Native(const SpDevinfoData* data) {
  return reinterpret_cast<SP_DEVINFO_DATA*>(const_cast<SpDevinfoData*>(data));
}

}  // namespace

// On failure Windows returns INVALID_HANDLE_VALUE, not null. A valid set must be destroyed with
// SetupDiDestroyDeviceInfoList.
HDevInfo SetupDiGetClassDevsW(const Guid* classGuid, const wchar_t* enumerator, void* hwndParent,
                              std::uint32_t flags) {
  return Ours(
      ::SetupDiGetClassDevsW(Native(classGuid), enumerator, static_cast<HWND>(hwndParent), flags));
}

HDevInfo SetupDiCreateDeviceInfoList(const Guid* classGuid, void* hwndParent) {
  return Ours(::SetupDiCreateDeviceInfoList(Native(classGuid), static_cast<HWND>(hwndParent)));
}

bool SetupDiDestroyDeviceInfoList(HDevInfo deviceInfoSet) {
  return ::SetupDiDestroyDeviceInfoList(Native(deviceInfoSet)) != FALSE;
}

// The caller must set cbSize in deviceInfoData first, since the structure is passed through
// untouched. Enumeration ends when this returns false with the last error ERROR_NO_MORE_ITEMS.
bool SetupDiEnumDeviceInfo(HDevInfo deviceInfoSet, std::uint32_t memberIndex,
                           SpDevinfoData* deviceInfoData) {
  return ::SetupDiEnumDeviceInfo(Native(deviceInfoSet), memberIndex, Native(deviceInfoData)) !=
         FALSE;
}

// The opened element is added to the set, and its data is written to deviceInfoData when that is
// not null.
bool SetupDiOpenDeviceInfoW(HDevInfo deviceInfoSet, const wchar_t* deviceInstanceId,
                            void* hwndParent, std::uint32_t openFlags,
                            SpDevinfoData* deviceInfoData) {
  return ::SetupDiOpenDeviceInfoW(Native(deviceInfoSet), deviceInstanceId,
                                  static_cast<HWND>(hwndParent), openFlags,
                                  Native(deviceInfoData)) != FALSE;
}

// Type and required size are copied back even on failure. A first call with a null buffer and size
// 0 fails but reports the byte count needed, and a second call with that size reads the value.
bool SetupDiGetDeviceRegistryPropertyW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                       std::uint32_t property, std::uint32_t* propertyRegDataType,
                                       std::uint8_t* propertyBuffer,
                                       std::uint32_t propertyBufferSize,
                                       std::uint32_t* requiredSize) {
  DWORD type = 0;
  DWORD required = 0;
  const BOOL result =
      ::SetupDiGetDeviceRegistryPropertyW(Native(deviceInfoSet), Native(deviceInfoData), property,
                                          &type, propertyBuffer, propertyBufferSize, &required);
  if (propertyRegDataType != nullptr) *propertyRegDataType = type;
  if (requiredSize != nullptr) *requiredSize = required;
  return result != FALSE;
}

// Sizes are in characters and include the terminating null.
bool SetupDiGetDeviceInstanceIdW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                 wchar_t* deviceInstanceId, std::uint32_t deviceInstanceIdSize,
                                 std::uint32_t* requiredSize) {
  DWORD required = 0;
  const BOOL result =
      ::SetupDiGetDeviceInstanceIdW(Native(deviceInfoSet), Native(deviceInfoData), deviceInstanceId,
                                    deviceInstanceIdSize, &required);
  if (requiredSize != nullptr) *requiredSize = required;
  return result != FALSE;
}

// The caller fills the header, including its size and install function, at the front of a larger
// structure, and passes the whole structure's size, such as sizeof(SpRemovedeviceParams).
bool SetupDiSetClassInstallParamsW(HDevInfo deviceInfoSet, const SpDevinfoData* deviceInfoData,
                                   const SpClassinstallHeader* classInstallParams,
                                   std::uint32_t classInstallParamsSize) {
  auto* params = reinterpret_cast<SP_CLASSINSTALL_HEADER*>(
      const_cast<SpClassinstallHeader*>(classInstallParams));
  return ::SetupDiSetClassInstallParamsW(Native(deviceInfoSet), Native(deviceInfoData), params,
                                         classInstallParamsSize) != FALSE;
}

// Runs installFunction, such as kDifRemove, using the parameters set just before by
// SetupDiSetClassInstallParamsW.
bool SetupDiCallClassInstaller(std::uint32_t installFunction, HDevInfo deviceInfoSet,
                               const SpDevinfoData* deviceInfoData) {
  return ::SetupDiCallClassInstaller(installFunction, Native(deviceInfoSet),
                                     Native(deviceInfoData)) != FALSE;
}

}  // namespace platform
