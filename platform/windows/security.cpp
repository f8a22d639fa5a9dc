/*
 * Wraps Windows security calls: converting descriptors to and from SDDL, reading a descriptor's
 * owner and DACL, getting and setting security on named objects and handles, creating directories
 * with attributes, and enabling token privileges. Memory that Windows allocates for SDDL strings
 * and descriptors is released through the LocalFree wrapper. The group and SACL parts are never
 * requested or set. Wrappers returning bool map BOOL to bool, while those returning std::uint32_t
 * pass the Win32 error code through, where zero means success.
 */
#include "platform/security.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace platform {

// These checks let callers pass platform constants directly into the Windows calls below.
static_assert(kSddlRevision1 == SDDL_REVISION_1);
static_assert(kOwnerSecurityInformation == OWNER_SECURITY_INFORMATION);
static_assert(kGroupSecurityInformation == GROUP_SECURITY_INFORMATION);
static_assert(kDaclSecurityInformation == DACL_SECURITY_INFORMATION);
static_assert(kProtectedDaclSecurityInformation == PROTECTED_DACL_SECURITY_INFORMATION);
static_assert(kSeFileObject == SE_FILE_OBJECT);
static_assert(kWinLocalSystemSid == WinLocalSystemSid);
static_assert(kWinBuiltinAdministratorsSid == WinBuiltinAdministratorsSid);
static_assert(kErrorNotAllAssigned == ERROR_NOT_ALL_ASSIGNED);
static_assert(kErrorUnknownRevision == ERROR_UNKNOWN_REVISION);
static_assert(kErrorInvalidOwner == ERROR_INVALID_OWNER);
static_assert(kErrorNoSuchPrivilege == ERROR_NO_SUCH_PRIVILEGE);
static_assert(kErrorInvalidSecurityDescr == ERROR_INVALID_SECURITY_DESCR);
static_assert(kTokenAdjustPrivileges == TOKEN_ADJUST_PRIVILEGES);
static_assert(kSePrivilegeEnabled == SE_PRIVILEGE_ENABLED);

// Windows allocates *descriptor, and the caller frees it with LocalFree. The size output is not
// requested.
bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* sddl,
                                                          std::uint32_t revision,
                                                          SecurityDescriptorPointer* descriptor) {
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, revision, descriptor,
                                                                nullptr) != FALSE;
}

// *sddl is allocated by Windows and must be freed with LocalFree. Its length is not returned.
bool ConvertSecurityDescriptorToStringSecurityDescriptorW(SecurityDescriptorPointer descriptor,
                                                          std::uint32_t revision,
                                                          std::uint32_t information,
                                                          wchar_t** sddl) {
  return ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, revision, information,
                                                                sddl, nullptr) != FALSE;
}

// Returns null on success and the original pointer on failure.
void* LocalFree(void* memory) {
  return ::LocalFree(memory);
}

// The defaulted flag is discarded. *owner points inside the descriptor, so it is valid only while
// the descriptor lives.
bool GetSecurityDescriptorOwner(SecurityDescriptorPointer descriptor, SidPointer* owner) {
  BOOL defaulted = FALSE;
  return ::GetSecurityDescriptorOwner(descriptor, owner, &defaulted) != FALSE;
}

// Both outputs are written even if the call fails. A present DACL with a null pointer is a null
// DACL, which is not the same as having no DACL.
bool GetSecurityDescriptorDacl(SecurityDescriptorPointer descriptor, bool* present,
                               AclPointer* dacl) {
  BOOL daclPresent = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  const bool ok = ::GetSecurityDescriptorDacl(descriptor, &daclPresent, &acl, &defaulted) != FALSE;
  *present = daclPresent != FALSE;
  *dacl = acl;
  return ok;
}

// A null sid yields false without calling Windows.
bool IsWellKnownSid(SidPointer sid, int type) {
  return sid != nullptr && ::IsWellKnownSid(sid, static_cast<WELL_KNOWN_SID_TYPE>(type)) != FALSE;
}

// The DACL is asked for only when the caller passes dacl. Both *owner and *dacl point into
// *descriptor, which the caller frees with LocalFree.
std::uint32_t GetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer* owner, AclPointer* dacl,
                                    SecurityDescriptorPointer* descriptor) {
  PACL acl = nullptr;
  const DWORD result =
      ::GetNamedSecurityInfoW(name, static_cast<SE_OBJECT_TYPE>(objectType), information, owner,
                              nullptr, dacl != nullptr ? &acl : nullptr, nullptr, descriptor);
  if (dacl != nullptr) *dacl = acl;
  return result;
}

// Same as the named form, but for an open handle.
std::uint32_t GetSecurityInfo(Handle handle, int objectType, std::uint32_t information,
                              SidPointer* owner, AclPointer* dacl,
                              SecurityDescriptorPointer* descriptor) {
  PACL acl = nullptr;
  const DWORD result =
      ::GetSecurityInfo(handle, static_cast<SE_OBJECT_TYPE>(objectType), information, owner,
                        nullptr, dacl != nullptr ? &acl : nullptr, nullptr, descriptor);
  if (dacl != nullptr) *dacl = acl;
  return result;
}

// Windows reads owner and dacl only when the matching bits are set in information.
std::uint32_t SetSecurityInfo(Handle handle, int objectType, std::uint32_t information,
                              SidPointer owner, AclPointer dacl) {
  return ::SetSecurityInfo(handle, static_cast<SE_OBJECT_TYPE>(objectType), information, owner,
                           nullptr, static_cast<PACL>(dacl), nullptr);
}

// The Win32 signature takes a non-const string, hence the cast.
std::uint32_t SetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer owner, AclPointer dacl) {
  return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(name),
                                 static_cast<SE_OBJECT_TYPE>(objectType), information, owner,
                                 nullptr, static_cast<PACL>(dacl), nullptr);
}

// nLength must hold the structure size. A null attributes pointer gives the directory default
// security.
bool CreateDirectoryW(const std::wstring& path, const SecurityAttributes* attributes) {
  SECURITY_ATTRIBUTES windowsAttributes{};
  windowsAttributes.nLength = sizeof windowsAttributes;
  if (attributes != nullptr) {
    windowsAttributes.lpSecurityDescriptor = attributes->securityDescriptor;
    windowsAttributes.bInheritHandle = attributes->inheritHandle ? TRUE : FALSE;
  }
  return ::CreateDirectoryW(path.c_str(), attributes != nullptr ? &windowsAttributes : nullptr) !=
         FALSE;
}

bool LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, Luid* luid) {
  LUID value{};
  if (::LookupPrivilegeValueW(systemName, name, &value) == FALSE) return false;
  luid->lowPart = value.LowPart;
  luid->highPart = value.HighPart;
  return true;
}

// Exactly one privilege is changed and the previous state is not returned. Windows can return
// success without assigning it; the last error then equals kErrorNotAllAssigned, which callers
// must check.
bool AdjustTokenPrivilege(Handle token, const Luid& privilege, std::uint32_t attributes) {
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid.LowPart = privilege.lowPart;
  privileges.Privileges[0].Luid.HighPart = privilege.highPart;
  privileges.Privileges[0].Attributes = attributes;
  return ::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) !=
         FALSE;
}

}  // namespace platform
