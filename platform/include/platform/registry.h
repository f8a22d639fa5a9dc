// The registry: keys under a predefined root, with typed values.
//
// The functions return an LSTATUS: ERROR_SUCCESS (0) or a Windows error code
// (ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_ACCESS_DENIED for a
// right the key handle or the caller lacks, ERROR_MORE_DATA for a buffer too
// small, ERROR_NO_MORE_ITEMS at the end of an enumeration). Windows declares
// LSTATUS as a LONG; its values are the non-negative system error codes, kept
// unsigned here like every other error code of the boundary. Parameters that
// Windows reserves or that the engine always passes as null are left out.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

struct RegistryKey;
// HKEY.
using Hkey = RegistryKey*;
using LStatus = std::uint32_t;

// HKEY_LOCAL_MACHINE: (HKEY)(ULONG_PTR)(LONG)0x80000002, sign-extended as
// Windows defines it.
inline constexpr std::intptr_t kHkeyLocalMachineValue = static_cast<std::int32_t>(0x80000002);
inline Hkey const kHkeyLocalMachine = reinterpret_cast<Hkey>(kHkeyLocalMachineValue);

inline constexpr LStatus kErrorSuccess = 0;
inline constexpr LStatus kErrorBadPathname = 161;
inline constexpr LStatus kErrorMoreData = 234;
inline constexpr LStatus kErrorKeyDeleted = 1018;

// Access rights of a key handle (REGSAM), with the standard rights of
// platform/handle.h.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyNotify = 0x0010;
inline constexpr std::uint32_t kKeyCreateLink = 0x0020;
inline constexpr std::uint32_t kKeyWow6464Key = 0x0100;
inline constexpr std::uint32_t kKeyWow6432Key = 0x0200;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyWrite = 0x00020006;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;

// Options of RegCreateKeyExW.
inline constexpr std::uint32_t kRegOptionNonVolatile = 0x0;
inline constexpr std::uint32_t kRegOptionVolatile = 0x1;

// Dispositions RegCreateKeyExW reports.
inline constexpr std::uint32_t kRegCreatedNewKey = 1;
inline constexpr std::uint32_t kRegOpenedExistingKey = 2;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// subKey is a path of key names separated by '\', below key. disposition
// may be null. *result is written only when the call succeeds.
LStatus RegCreateKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                        std::uint32_t samDesired, Hkey* result, std::uint32_t* disposition);
LStatus RegOpenKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                      std::uint32_t samDesired, Hkey* result);
LStatus RegCloseKey(Hkey key);

// A key the calls above opened or created (never a predefined root).
using UniqueHkey = Owned<NullableHandleFamily<Hkey, RegCloseKey>>;
// Deletes the subkey, which must have no subkeys of its own
// (ERROR_ACCESS_DENIED otherwise).
LStatus RegDeleteKeyW(Hkey key, const wchar_t* subKey);

// The name of the subkey at index into name; *nameLength holds the buffer's
// size in characters on entry and the name's length without its terminator
// on success.
LStatus RegEnumKeyExW(Hkey key, std::uint32_t index, wchar_t* name, std::uint32_t* nameLength);

// A null or empty valueName is the key's default value. type and data may be
// null; *dataSize holds the buffer's size in bytes on entry and the value's
// size on return (also with ERROR_MORE_DATA, or when data is null).
LStatus RegQueryValueExW(Hkey key, const wchar_t* valueName, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* dataSize);
// A string value's dataSize counts its terminating NUL, in bytes.
LStatus RegSetValueExW(Hkey key, const wchar_t* valueName, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t dataSize);
LStatus RegDeleteValueW(Hkey key, const wchar_t* valueName);

}  // namespace platform
