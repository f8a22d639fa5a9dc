// Security on the simulated host: the owner and access list Windows keeps
// with an object, their SDDL text, the SIDs a process's token carries by its
// identity, and the access check that decides what a process may do.
//
// Tokens, as Windows builds them:
// - the desktop user, standard: the user's own SID, Everyone, Users,
//   Interactive and Authenticated Users; Administrators only for deny
//   entries; objects it creates are owned by the user;
// - the desktop user, elevated: the same with Administrators, which owns
//   what it creates;
// - SYSTEM: LocalSystem, Administrators, Everyone and Authenticated Users;
//   SYSTEM owns what it creates.
// Administrators and SYSTEM hold the take-ownership and restore privileges,
// disabled until AdjustTokenPrivileges enables them for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/identity.h"

namespace platform::sim {

// SIDs in their string form.
inline constexpr char kSidLocalSystem[] = "S-1-5-18";
inline constexpr char kSidAdministrators[] = "S-1-5-32-544";
inline constexpr char kSidUsers[] = "S-1-5-32-545";
inline constexpr char kSidAuthenticatedUsers[] = "S-1-5-11";
inline constexpr char kSidEveryone[] = "S-1-1-0";
inline constexpr char kSidInteractive[] = "S-1-5-4";
inline constexpr char kSidCreatorOwner[] = "S-1-3-0";
// The desktop user's own account.
inline constexpr char kSidDesktopUser[] = "S-1-5-21-3623811015-3361044348-30300820-1001";

// ACE flags.
inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
inline constexpr std::uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;
inline constexpr std::uint8_t kInheritedAce = 0x10;

// Access rights of files, folders and pipes the sim checks.
inline constexpr std::uint32_t kFileReadData = 0x0001;
inline constexpr std::uint32_t kFileWriteData = 0x0002;
// FILE_ADD_FILE on a folder.
inline constexpr std::uint32_t kFileAddFile = 0x0002;
// FILE_ADD_SUBDIRECTORY on a folder, FILE_CREATE_PIPE_INSTANCE on a pipe.
inline constexpr std::uint32_t kFileAppendData = 0x0004;
inline constexpr std::uint32_t kFileDeleteChild = 0x0040;
inline constexpr std::uint32_t kFileWriteAttributes = 0x0100;
inline constexpr std::uint32_t kAccessDelete = 0x00010000;
inline constexpr std::uint32_t kAccessReadControl = 0x00020000;
inline constexpr std::uint32_t kAccessWriteDac = 0x00040000;
inline constexpr std::uint32_t kAccessWriteOwner = 0x00080000;
inline constexpr std::uint32_t kAccessSynchronize = 0x00100000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;

struct Ace {
  bool allow = true;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  // Empty when the descriptor names none.
  std::string owner;
  std::string group;
  // Without a DACL (a null DACL) everyone gets every access.
  bool hasDacl = false;
  // SE_DACL_PROTECTED: the DACL takes nothing from the object's parent.
  bool daclProtected = false;
  bool daclAutoInherited = false;
  std::vector<Ace> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// SDDL as Windows reads it: "O:", "G:", "D:" with the flags P, AI and AR,
// then ACEs "(type;flags;rights;;;sid)" of type A or D; SIDs as aliases
// (SY, BA, BU, AU, WD, IU, CO, OW) or "S-1-..."; rights as hexadecimal or
// as two-letter names (GA GR GW GX FA FR FW FX RC SD WD WO). Nothing for
// text Windows refuses or the sim does not model (a SACL, object ACEs).
std::optional<SecurityDescriptor> ParseSddl(std::string_view sddl);
// SDDL with aliases where one exists and rights in hexadecimal.
std::string FormatSddl(const SecurityDescriptor& descriptor);

// Generic rights mapped as a file's.
std::uint32_t MapGenericFileRights(std::uint32_t mask);

// The SIDs an identity's token holds enabled, and the one it owns new
// objects by.
std::vector<std::string> TokenSids(const Identity& identity);
std::string TokenOwnerSid(const Identity& identity);
// Whether the SID is one the identity may make an object's owner without a
// privilege: its own user or, for an administrator, Administrators.
bool MayOwnWithoutPrivilege(const Identity& identity, std::string_view sid);

// The access check: whether a token of the identity is granted every right
// of desired (generic rights mapped as a file's) by the descriptor. The
// owner is granted READ_CONTROL and WRITE_DAC whatever the DACL says.
bool AccessGranted(const SecurityDescriptor& descriptor, const Identity& identity,
                   std::uint32_t desired);

// The descriptor a new object gets in a folder: the owner given, else the
// creator's; the given DACL, with what the folder hands down to a folder
// (container) or a file appended unless it is protected. Creator Owner
// entries stand for the new object's owner.
SecurityDescriptor DescriptorOfNewObject(const SecurityDescriptor& parent, bool container,
                                         const Identity& creator, const SecurityDescriptor* given);

// The entries a folder's DACL hands down to a new folder or file, marked
// inherited, Creator Owner entries resolved to owner.
std::vector<Ace> InheritedAces(const SecurityDescriptor& parent, bool container,
                               const std::string& owner);

}  // namespace platform::sim
