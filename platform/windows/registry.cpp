/*
 * Forwards the platform layer's registry calls to the Win32 registry API, converting the opaque
 * Hkey handle to HKEY and LSTATUS results to LStatus. The static assertions pin every platform
 * constant to its Windows value, so flags, access masks and value types pass straight through.
 * Out-parameters are filled from locals of the native types. Create and open write the result
 * handle only on success.
 */
#include "platform/registry.h"

#include <windows.h>

namespace platform {

// A mismatch here stops the build instead of sending a wrong code to the registry at run time.
static_assert(kErrorSuccess == ERROR_SUCCESS);
static_assert(kErrorBadPathname == ERROR_BAD_PATHNAME);
static_assert(kErrorMoreData == ERROR_MORE_DATA);
static_assert(kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(kErrorKeyDeleted == ERROR_KEY_DELETED);
static_assert(kKeyQueryValue == KEY_QUERY_VALUE);
static_assert(kKeySetValue == KEY_SET_VALUE);
static_assert(kKeyCreateSubKey == KEY_CREATE_SUB_KEY);
static_assert(kKeyEnumerateSubKeys == KEY_ENUMERATE_SUB_KEYS);
static_assert(kKeyNotify == KEY_NOTIFY);
static_assert(kKeyCreateLink == KEY_CREATE_LINK);
static_assert(kKeyWow6464Key == KEY_WOW64_64KEY);
static_assert(kKeyWow6432Key == KEY_WOW64_32KEY);
static_assert(kDelete == DELETE);
static_assert(kReadControl == READ_CONTROL);
static_assert(kWriteDac == WRITE_DAC);
static_assert(kWriteOwner == WRITE_OWNER);
static_assert(kKeyRead == KEY_READ);
static_assert(kKeyWrite == KEY_WRITE);
static_assert(kKeyAllAccess == KEY_ALL_ACCESS);
static_assert(kRegOptionNonVolatile == REG_OPTION_NON_VOLATILE);
static_assert(kRegOptionVolatile == REG_OPTION_VOLATILE);
static_assert(kRegCreatedNewKey == REG_CREATED_NEW_KEY);
static_assert(kRegOpenedExistingKey == REG_OPENED_EXISTING_KEY);
static_assert(kRegNone == REG_NONE);
static_assert(kRegSz == REG_SZ);
static_assert(kRegExpandSz == REG_EXPAND_SZ);
static_assert(kRegBinary == REG_BINARY);
static_assert(kRegDword == REG_DWORD);
static_assert(kRegMultiSz == REG_MULTI_SZ);
static_assert(kRegQword == REG_QWORD);

namespace {

// The handle's bits are reused unchanged, so whatever value an Hkey holds reaches Windows as is.
HKEY Native(Hkey key) {
  return reinterpret_cast<HKEY>(key);
}

LStatus Status(LSTATUS status) {
  return static_cast<LStatus>(status);
}

}  // namespace

// The class string and security attributes are always null and the reserved argument zero. The
// disposition output is optional.
LStatus RegCreateKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                        std::uint32_t samDesired, Hkey* result, std::uint32_t* disposition) {
  HKEY created = nullptr;
  DWORD createdDisposition = 0;
  const LSTATUS status = ::RegCreateKeyExW(Native(key), subKey, 0, nullptr, options, samDesired,
                                           nullptr, &created, &createdDisposition);
  // On failure *result and *disposition keep the caller's values.
  if (status != ERROR_SUCCESS) return Status(status);
  *result = reinterpret_cast<Hkey>(created);
  // Windows reports either kRegCreatedNewKey or kRegOpenedExistingKey here.
  if (disposition != nullptr) *disposition = createdDisposition;
  return kErrorSuccess;
}

LStatus RegOpenKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                      std::uint32_t samDesired, Hkey* result) {
  HKEY opened = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(Native(key), subKey, options, samDesired, &opened);
  if (status != ERROR_SUCCESS) return Status(status);
  *result = reinterpret_cast<Hkey>(opened);
  return kErrorSuccess;
}

LStatus RegCloseKey(Hkey key) {
  return Status(::RegCloseKey(Native(key)));
}

LStatus RegDeleteKeyW(Hkey key, const wchar_t* subKey) {
  return Status(::RegDeleteKeyW(Native(key), subKey));
}

// Callers step index through 0, 1, 2 and so on until kErrorNoMoreItems. The length is copied back
// whatever the status, so after kErrorMoreData the caller sees what Windows left in it.
LStatus RegEnumKeyExW(Hkey key, std::uint32_t index, wchar_t* name, std::uint32_t* nameLength) {
  // A null nameLength is forwarded as null, not as a pointer to a zero local.
  DWORD length = nameLength == nullptr ? 0 : *nameLength;
  const LSTATUS status =
      ::RegEnumKeyExW(Native(key), index, name, nameLength == nullptr ? nullptr : &length, nullptr,
                      nullptr, nullptr, nullptr);
  if (nameLength != nullptr) *nameLength = length;
  return Status(status);
}

// Passing null data with a dataSize asks only for the size. The type is copied back even on
// failure, and stays 0 (kRegNone) when Windows wrote nothing.
LStatus RegQueryValueExW(Hkey key, const wchar_t* valueName, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* dataSize) {
  DWORD valueType = 0;
  DWORD size = dataSize == nullptr ? 0 : *dataSize;
  const LSTATUS status = ::RegQueryValueExW(Native(key), valueName, nullptr, &valueType, data,
                                            dataSize == nullptr ? nullptr : &size);
  if (type != nullptr) *type = valueType;
  if (dataSize != nullptr) *dataSize = size;
  return Status(status);
}

// dataSize is in bytes. For string types it counts the terminating wide null.
LStatus RegSetValueExW(Hkey key, const wchar_t* valueName, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t dataSize) {
  return Status(::RegSetValueExW(Native(key), valueName, 0, type, data, dataSize));
}

LStatus RegDeleteValueW(Hkey key, const wchar_t* valueName) {
  return Status(::RegDeleteValueW(Native(key), valueName));
}

}  // namespace platform
