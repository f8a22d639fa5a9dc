// Security descriptors in memory, SDDL conversion and privileges on the
// simulated host. A descriptor is the sim's own structure; the SID and ACL
// pointers taken from it point inside it and live as long as it does.
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "platform/sim/text.h"
#include "platform/token.h"
#include "security_memory.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;

// The owner SID as text; GetSecurityDescriptorOwner hands out the address of this member as the
// SidPointer, and SidFromMemory maps that address back to its descriptor.
struct SidMemory {
  std::string text;
};

// Holds a whole copy of the descriptor rather than only its entries, so DaclFromMemory can also
// report the DACL's protected and auto-inherited flags; the address of this member is the
// AclPointer handed out.
struct AclMemory {
  sim::SecurityDescriptor dacl;
};

// One allocation per converted descriptor; the owner and dacl members live inside it, so pointers
// to them stay valid exactly as long as the descriptor until LocalFree deletes the whole block.
struct DescriptorMemory {
  sim::SecurityDescriptor descriptor;
  SidMemory owner;
  AclMemory dacl;
};

// What the sim has handed out and not yet seen freed.
class Allocations {
 public:
  // Registers a block just allocated so that Holds and Take recognise it later.
  void Add(void* memory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(memory);
  }
  // Lookups run before any dereference, so a pointer that was never handed out, or was already
  // freed, is rejected instead of read.
  bool Holds(const void* memory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.contains(const_cast<void*>(memory));
  }
  // True only for the first release of a block; a second LocalFree of the same pointer finds
  // nothing and fails.
  bool Take(void* memory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.erase(memory) == 1;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<void*> live_;
};

// Live descriptor blocks; allocated once and never destroyed, so calls made while other statics
// are torn down still find it.
Allocations& Descriptors() {
  static Allocations* allocations = new Allocations;
  return *allocations;
}

// Live SDDL strings from ConvertSecurityDescriptorToStringSecurityDescriptorW, kept apart from
// descriptors because they are freed with delete[] rather than delete.
Allocations& Strings() {
  static Allocations* allocations = new Allocations;
  return *allocations;
}

// The descriptor whose owner or DACL member the pointer is.
template <class Member>
const DescriptorMemory* Containing(const void* pointer, Member DescriptorMemory::*member) {
  // A null SID or ACL pointer has no containing descriptor.
  if (pointer == nullptr) return nullptr;
  const auto* base = reinterpret_cast<const char*>(pointer);
  // A throwaway instance gives the member's byte offset; for example, if the member sits 40 bytes
  // into the block, a pointer P to it yields P - 40 as the block's start.
  const DescriptorMemory probe;
  const std::ptrdiff_t offset =
      reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
  const auto* memory = reinterpret_cast<const DescriptorMemory*>(base - offset);
  // The computed start is only trusted when it is a live block, so a pointer not taken from a
  // handed-out descriptor yields nullptr.
  return Descriptors().Holds(memory) ? memory : nullptr;
}

// Null, foreign and already-freed pointers all yield nullptr.
const DescriptorMemory* Lookup(SecurityDescriptorPointer pointer) {
  const auto* memory = static_cast<const DescriptorMemory*>(pointer);
  return pointer != nullptr && Descriptors().Holds(memory) ? memory : nullptr;
}

// A privilege name and the low part of its LUID; the high part is always zero here.
struct Privilege {
  const wchar_t* name;
  std::uint32_t luid;
};

// The LUIDs Windows gives these privileges.
constexpr Privilege kPrivileges[] = {
    {kSeTakeOwnershipName, 9},
    {kSeRestoreName, 18},
};

// The set of enabled privileges, keyed by LUID low part; an unknown LUID is simply never present.
class EnabledPrivileges {
 public:
  void Enable(std::uint32_t luid, bool enabled) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (enabled) {
      enabled_.insert(luid);
    } else {
      enabled_.erase(luid);
    }
  }
  bool Enabled(std::uint32_t luid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return enabled_.contains(luid);
  }

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> enabled_;
};

// The privileges are the process's token's: one state for the process.
EnabledPrivileges& Enabled() {
  static EnabledPrivileges* privileges = new EnabledPrivileges;
  return *privileges;
}

}  // namespace

namespace sim::detail {

// Stores three copies: the full descriptor, the owner text for SID pointers and a copy for ACL
// pointers; the caller owns the result until LocalFree.
SecurityDescriptorPointer NewDescriptorMemory(const SecurityDescriptor& descriptor) {
  auto* memory = new DescriptorMemory;
  memory->descriptor = descriptor;
  memory->owner.text = descriptor.owner;
  memory->dacl.dacl = descriptor;
  Descriptors().Add(memory);
  return memory;
}

// Returns a copy, so later frees do not affect the caller's value.
std::optional<SecurityDescriptor> DescriptorFromMemory(SecurityDescriptorPointer memory) {
  const DescriptorMemory* found = Lookup(memory);
  if (found == nullptr) return std::nullopt;
  return found->descriptor;
}

std::optional<std::string> SidFromMemory(SidPointer sid) {
  const DescriptorMemory* found = Containing(sid, &DescriptorMemory::owner);
  // A descriptor without an owner yields nothing, matching GetSecurityDescriptorOwner handing out
  // no pointer for it.
  if (found == nullptr || found->owner.text.empty()) return std::nullopt;
  return found->owner.text;
}

std::optional<SecurityDescriptor> DaclFromMemory(AclPointer dacl) {
  const DescriptorMemory* found = Containing(dacl, &DescriptorMemory::dacl);
  // A pointer into a descriptor that has no DACL yields nothing.
  if (found == nullptr || !found->descriptor.hasDacl) return std::nullopt;
  return found->dacl.dacl;
}

// Matches names exactly and case-sensitively; a name missing from kPrivileges is reported as not
// enabled.
bool PrivilegeEnabled(std::wstring_view name) {
  for (const Privilege& privilege : kPrivileges) {
    if (name == privilege.name) return Enabled().Enabled(privilege.luid);
  }
  return false;
}

}  // namespace sim::detail

bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* sddl,
                                                          std::uint32_t revision,
                                                          SecurityDescriptorPointer* descriptor) {
  // The output is written only on success, so a failed call leaves the caller's pointer untouched.
  if (sddl == nullptr || descriptor == nullptr) return Fail(kErrorInvalidParameter);
  if (revision != kSddlRevision1) return Fail(kErrorUnknownRevision);
  const std::optional<sim::SecurityDescriptor> parsed = sim::ParseSddl(sim::Utf8FromWide(sddl));
  // Any SDDL the parser rejects is reported as an invalid parameter rather than with a more
  // specific error.
  if (!parsed) return Fail(kErrorInvalidParameter);
  *descriptor = sim::detail::NewDescriptorMemory(*parsed);
  return true;
}

// Builds the SDDL from only the parts selected by information: for example, passing just
// kOwnerSecurityInformation yields a string with the owner and nothing else.
bool ConvertSecurityDescriptorToStringSecurityDescriptorW(SecurityDescriptorPointer descriptor,
                                                          std::uint32_t revision,
                                                          std::uint32_t information,
                                                          wchar_t** sddl) {
  const DescriptorMemory* memory = Lookup(descriptor);
  if (memory == nullptr || sddl == nullptr) return Fail(kErrorInvalidParameter);
  if (revision != kSddlRevision1) return Fail(kErrorUnknownRevision);
  // Parts not selected stay at their defaults, so FormatSddl leaves them out.
  sim::SecurityDescriptor parts;
  if ((information & kOwnerSecurityInformation) != 0) parts.owner = memory->descriptor.owner;
  if ((information & kGroupSecurityInformation) != 0) parts.group = memory->descriptor.group;
  if ((information & kDaclSecurityInformation) != 0) {
    parts.hasDacl = memory->descriptor.hasDacl;
    parts.daclProtected = memory->descriptor.daclProtected;
    parts.daclAutoInherited = memory->descriptor.daclAutoInherited;
    parts.dacl = memory->descriptor.dacl;
  }
  // The result is copied with its terminator into memory registered with Strings, so the caller
  // must release it through LocalFree.
  const std::wstring text = sim::WideFromUtf8(sim::FormatSddl(parts));
  auto* copy = new wchar_t[text.size() + 1];
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  Strings().Add(copy);
  *sddl = copy;
  return true;
}

// Releases either kind of block the sim handed out; null is accepted and returns null without
// setting an error.
void* LocalFree(void* memory) {
  if (memory == nullptr) return nullptr;
  if (Descriptors().Take(memory)) {
    delete static_cast<DescriptorMemory*>(memory);
    return nullptr;
  }
  if (Strings().Take(memory)) {
    delete[] static_cast<wchar_t*>(memory);
    return nullptr;
  }
  // Windows would fail with ERROR_INVALID_HANDLE, or corrupt its heap.
  sim::detail::SetLastError(kErrorInvalidHandle);
  // Returning the pointer itself, with the last error set, is the failure result.
  return memory;
}

// The owner pointer points inside the descriptor and becomes invalid once the descriptor is freed.
bool GetSecurityDescriptorOwner(SecurityDescriptorPointer descriptor, SidPointer* owner) {
  auto* memory = const_cast<DescriptorMemory*>(Lookup(descriptor));
  if (memory == nullptr || owner == nullptr) return Fail(kErrorInvalidSecurityDescr);
  *owner = memory->descriptor.owner.empty() ? nullptr : &memory->owner;
  return true;
}

// A missing DACL still succeeds: present is false and dacl is null.
bool GetSecurityDescriptorDacl(SecurityDescriptorPointer descriptor, bool* present,
                               AclPointer* dacl) {
  auto* memory = const_cast<DescriptorMemory*>(Lookup(descriptor));
  if (memory == nullptr || present == nullptr || dacl == nullptr) {
    return Fail(kErrorInvalidSecurityDescr);
  }
  *present = memory->descriptor.hasDacl;
  *dacl = memory->descriptor.hasDacl ? &memory->dacl : nullptr;
  return true;
}

// Only LocalSystem and the built-in Administrators are recognised; any other type, or an
// unreadable SID, gives false.
bool IsWellKnownSid(SidPointer sid, int type) {
  const std::optional<std::string> text = sim::detail::SidFromMemory(sid);
  if (!text) return false;
  if (type == kWinLocalSystemSid) return *text == sim::kSidLocalSystem;
  if (type == kWinBuiltinAdministratorsSid) return *text == sim::kSidAdministrators;
  return false;
}

// Only the local system, given as a null systemName, can be asked; a remote name fails with an
// invalid parameter.
bool LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, Luid* luid) {
  if (name == nullptr || luid == nullptr) return Fail(kErrorInvalidParameter);
  if (systemName != nullptr) return Fail(kErrorInvalidParameter);
  for (const Privilege& privilege : kPrivileges) {
    if (std::wstring_view(name) == privilege.name) {
      *luid = Luid{privilege.luid, 0};
      return true;
    }
  }
  return Fail(kErrorNoSuchPrivilege);
}

// Changes the process-wide privilege state. Unknown LUIDs, a nonzero high part or an identity
// without admin rights still return true, with ERROR_NOT_ALL_ASSIGNED as the last error and
// nothing changed.
bool AdjustTokenPrivilege(Handle token, const Luid& privilege, std::uint32_t attributes) {
  const std::optional<sim::detail::KernelObject> object = sim::detail::LookupHandle(token);
  // A failed handle lookup returns false without setting an error here.
  if (!object) return false;
  if (object->kind != sim::detail::KernelObject::Kind::kToken) return Fail(kErrorInvalidHandle);
  if ((object->access & kTokenAdjustPrivileges) == 0) return Fail(kErrorAccessDenied);
  bool known = false;
  // Checks whether the low part is one of the privileges listed in kPrivileges.
  for (const Privilege& entry : kPrivileges) known = known || entry.luid == privilege.lowPart;
  if (!known || privilege.highPart != 0 || !sim::HasAdminRights(object->identity)) {
    sim::detail::SetLastError(kErrorNotAllAssigned);
    return true;
  }
  // Enables the privilege when kSePrivilegeEnabled is set and disables it otherwise.
  Enabled().Enable(privilege.lowPart, (attributes & kSePrivilegeEnabled) != 0);
  // Success clears the last error, so callers can tell a full assignment from
  // ERROR_NOT_ALL_ASSIGNED.
  sim::detail::SetLastError(0);
  return true;
}

}  // namespace platform
