// Security descriptors, SIDs, privileges and the security of files and
// folders: who owns an object and what its access list grants.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

// PSECURITY_DESCRIPTOR, PSID and PACL: pointers into memory that the call
// which made them owns (free a descriptor with LocalFree; a SID or ACL taken
// from a descriptor lives as long as the descriptor).
using SecurityDescriptorPointer = void*;
using SidPointer = void*;
using AclPointer = void*;

// SECURITY_ATTRIBUTES.
struct SecurityAttributes {
  SecurityDescriptorPointer securityDescriptor = nullptr;
  bool inheritHandle = false;
};

inline constexpr std::uint32_t kSddlRevision1 = 1;

// SECURITY_INFORMATION bits.
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x00000001;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x00000002;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x00000004;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// SE_OBJECT_TYPE of files and folders.
inline constexpr int kSeFileObject = 1;

// WELL_KNOWN_SID_TYPE values.
inline constexpr int kWinLocalSystemSid = 22;
inline constexpr int kWinBuiltinAdministratorsSid = 26;

inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;
inline constexpr std::uint32_t kErrorUnknownRevision = 1305;
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr std::uint32_t kErrorInvalidOwner = 1307;
inline constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;

// The security descriptor that the SDDL text describes, in memory the
// caller frees with LocalFree; false with ERROR_INVALID_PARAMETER for text
// that is not SDDL, ERROR_UNKNOWN_REVISION for another revision than 1.
bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* sddl,
                                                          std::uint32_t revision,
                                                          SecurityDescriptorPointer* descriptor);

// The SDDL text of the parts of the descriptor that information names, in
// memory the caller frees with LocalFree.
bool ConvertSecurityDescriptorToStringSecurityDescriptorW(SecurityDescriptorPointer descriptor,
                                                          std::uint32_t revision,
                                                          std::uint32_t information,
                                                          wchar_t** sddl);

// Frees what the calls above, and GetNamedSecurityInfoW, allocated; returns
// null once it is freed.
void* LocalFree(void* memory);

// The owner the descriptor names (null when none).
bool GetSecurityDescriptorOwner(SecurityDescriptorPointer descriptor, SidPointer* owner);
// Whether the descriptor holds a DACL, and which (null for a null DACL).
bool GetSecurityDescriptorDacl(SecurityDescriptorPointer descriptor, bool* present,
                               AclPointer* dacl);

bool IsWellKnownSid(SidPointer sid, int type);

// The parts of a file's or folder's security that information names, and
// the whole descriptor they live in (freed with LocalFree); a Windows error
// code, ERROR_SUCCESS (0) when it worked. Reading needs READ_CONTROL. The
// group and the SACL, which the engine never asks for, are left out of this
// call and the next.
std::uint32_t GetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer* owner, AclPointer* dacl,
                                    SecurityDescriptorPointer* descriptor);

// Sets the owner and, or, the DACL of a file or folder (with
// kProtectedDaclSecurityInformation, a DACL that takes nothing from the
// parent); a Windows error code. The owner needs WRITE_OWNER or the enabled
// take-ownership privilege (the caller's own account only) or restore
// privilege (any owner); the DACL needs WRITE_DAC, which the owner has.
// Folders below it that inherit get what the new DACL hands down.
std::uint32_t SetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer owner, AclPointer dacl);

// The same two through a handle, which names the object whatever becomes of
// its path: reading needs a handle opened with READ_CONTROL, the owner
// kWriteOwner (granted at the open by the take-ownership privilege too),
// the DACL kWriteDac. The simulated host keeps no security of a link
// itself: for a link's own handle both fail with ERROR_NOT_SUPPORTED.
std::uint32_t GetSecurityInfo(Handle handle, int objectType, std::uint32_t information,
                              SidPointer* owner, AclPointer* dacl,
                              SecurityDescriptorPointer* descriptor);
std::uint32_t SetSecurityInfo(Handle handle, int objectType, std::uint32_t information,
                              SidPointer owner, AclPointer dacl);

// CreateDirectoryW with a security descriptor for the new folder (null
// attributes or descriptor: what the parent hands down, owned by the
// caller). The owner it names must be the caller's or one the caller may
// set (ERROR_INVALID_OWNER otherwise).
bool CreateDirectoryW(const std::wstring& path, const SecurityAttributes* attributes);

// Privileges of the calling process's token.
struct Luid {
  std::uint32_t lowPart = 0;
  std::int32_t highPart = 0;
};

inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
inline constexpr std::uint32_t kSePrivilegeEnabled = 0x00000002;
inline constexpr wchar_t kSeTakeOwnershipName[] = L"SeTakeOwnershipPrivilege";
inline constexpr wchar_t kSeRestoreName[] = L"SeRestorePrivilege";

// The privilege's LUID on the local machine (systemName null).
bool LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, Luid* luid);

// AdjustTokenPrivileges for one privilege, without the previous state: true
// when the call worked, and then GetLastError is ERROR_SUCCESS, or
// ERROR_NOT_ALL_ASSIGNED when the token does not hold the privilege. The
// token needs TOKEN_ADJUST_PRIVILEGES.
bool AdjustTokenPrivilege(Handle token, const Luid& privilege, std::uint32_t attributes);

}  // namespace platform
