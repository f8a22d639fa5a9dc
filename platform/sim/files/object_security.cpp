// Owners and access lists of files and folders (files/object_security.h), and
// GetNamedSecurityInfoW, SetNamedSecurityInfoW and CreateDirectoryW with a
// descriptor.
#include "object_security.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "security/security_memory.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::SecurityDescriptor;
using sim::detail::Fail;

constexpr char kSecurityAttribute[] = "user.norvane.security";

// C:\ProgramData as Windows sets it up.
constexpr char kProgramDataSddl[] =
    "O:SYG:SYD:PAI(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
    "(A;CI;0x100116;;;BU)";
// C:\Program Files as Windows sets it up, of what the checks depend on:
// only SYSTEM and Administrators may create, change or delete anything in
// it; Users read and run.
constexpr char kProgramFilesSddl[] =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// What an object outside the modelled part reads as.
constexpr char kUnmodelledSddl[] =
    "O:SYG:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

const SecurityDescriptor& Parsed(const char* sddl) {
  // Built-in texts, always well-formed.
  static std::map<const char*, SecurityDescriptor>& cache =
      *new std::map<const char*, SecurityDescriptor>;
  static std::mutex& mutex = *new std::mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(sddl);
  if (found == cache.end()) found = cache.emplace(sddl, *sim::ParseSddl(sddl)).first;
  return found->second;
}

std::filesystem::path ProgramDataHost() {
  return sim::HostPathOf(L"C:\\ProgramData");
}

bool IsFolder(const std::filesystem::path& host) {
  struct stat status {};
  return ::stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool Exists(const std::filesystem::path& host) {
  struct stat status {};
  return ::lstat(host.c_str(), &status) == 0;
}

std::optional<SecurityDescriptor> Stored(const std::filesystem::path& host) {
  char buffer[4096];
  const ssize_t size = ::getxattr(host.c_str(), kSecurityAttribute, buffer, sizeof buffer);
  if (size <= 0) return std::nullopt;
  return sim::ParseSddl(std::string_view(buffer, static_cast<std::size_t>(size)));
}

void Store(const std::filesystem::path& host, const SecurityDescriptor& descriptor) {
  const std::string text = sim::FormatSddl(descriptor);
  if (::setxattr(host.c_str(), kSecurityAttribute, text.data(), text.size(), 0) == 0) return;
  static bool reported = false;
  if (!reported) {
    reported = true;
    std::fprintf(stderr,
                 "norvane-sim: %s keeps no extended attributes (%s): owners and "
                 "access lists of its files are not kept\n",
                 host.c_str(), std::strerror(errno));
  }
}

std::filesystem::path Normal(const std::filesystem::path& host) {
  return host.lexically_normal();
}

std::filesystem::path ParentOf(const std::filesystem::path& host) {
  return Normal(host).parent_path();
}

std::filesystem::path ProgramFilesHost() {
  return sim::HostPathOf(L"C:\\Program Files");
}

// A folder whose descriptor is Windows' own, not kept with the folder.
std::optional<SecurityDescriptor> BuiltIn(const std::filesystem::path& normal) {
  if (normal == Normal(ProgramDataHost())) return Parsed(kProgramDataSddl);
  if (normal == Normal(ProgramFilesHost())) return Parsed(kProgramFilesSddl);
  return std::nullopt;
}

// The descriptor of an object that holds none of its own: created by SYSTEM
// in its folder.
std::optional<SecurityDescriptor> Derived(const std::filesystem::path& host) {
  const std::filesystem::path normal = Normal(host);
  if (std::optional<SecurityDescriptor> builtIn = BuiltIn(normal)) return builtIn;
  const std::filesystem::path parent = normal.parent_path();
  if (parent == normal || parent.empty()) return std::nullopt;
  const std::optional<SecurityDescriptor> folder = sim::detail::EffectiveDescriptor(parent);
  if (!folder) return std::nullopt;
  return sim::DescriptorOfNewObject(*folder, IsFolder(host), sim::kLocalSystem, nullptr);
}

bool Granted(const std::optional<SecurityDescriptor>& descriptor, std::uint32_t access) {
  return !descriptor || sim::AccessGranted(*descriptor, sim::CurrentIdentity(), access);
}

// Whether a program chose the descriptor: a protected DACL, or entries of
// its own.
bool IsChosen(const SecurityDescriptor& descriptor) {
  if (descriptor.daclProtected) return true;
  return std::any_of(descriptor.dacl.begin(), descriptor.dacl.end(),
                     [](const sim::Ace& ace) { return (ace.flags & sim::kInheritedAce) == 0; });
}

// The descriptor that access to the object is checked against: its own,
// when it or a folder above it holds a descriptor a program chose; nothing
// (every access granted) below what Windows' defaults alone decide.
std::optional<SecurityDescriptor> Checked(const std::filesystem::path& host) {
  const std::filesystem::path programData = Normal(ProgramDataHost());
  const std::filesystem::path programFiles = Normal(ProgramFilesHost());
  for (std::filesystem::path at = Normal(host); !at.empty() && at.has_relative_path();
       at = at.parent_path()) {
    std::optional<SecurityDescriptor> own = Stored(at);
    if (!own && at == programFiles) own = Parsed(kProgramFilesSddl);
    if (own && IsChosen(*own)) return sim::detail::EffectiveDescriptor(host);
    if (at == programData) break;
  }
  return std::nullopt;
}

// The object's descriptor after its DACL changed: inherited entries come
// from the folder again, unless the DACL is protected.
SecurityDescriptor Reinherited(SecurityDescriptor descriptor,
                               const std::optional<SecurityDescriptor>& folder, bool container) {
  std::erase_if(descriptor.dacl,
                [](const sim::Ace& ace) { return (ace.flags & sim::kInheritedAce) != 0; });
  if (descriptor.daclProtected || !folder) return descriptor;
  for (sim::Ace& ace : sim::InheritedAces(*folder, container, descriptor.owner)) {
    descriptor.dacl.push_back(std::move(ace));
  }
  return descriptor;
}

// Objects below a folder whose DACL changed, as Windows' propagation leaves
// them; those without a descriptor of their own follow by themselves.
void Propagate(const std::filesystem::path& folder, const SecurityDescriptor& descriptor) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::filesystem::path child = entry->path();
    // Propagation passes over a link: what it points to keeps its security.
    if (sim::detail::IsLink(child)) continue;
    const std::optional<SecurityDescriptor> own = Stored(child);
    const bool container = IsFolder(child);
    if (own && !own->daclProtected) {
      const SecurityDescriptor updated = Reinherited(*own, descriptor, container);
      Store(child, updated);
      if (container) Propagate(child, updated);
    } else if (!own && container) {
      Propagate(child, *Derived(child));
    }
  }
}

// Whether the caller may make sid the owner: its own account with
// WRITE_OWNER or the take-ownership privilege, any account with the
// restore privilege.
std::uint32_t OwnerChangeRefused(const std::filesystem::path& host, const std::string& sid) {
  if (sim::detail::PrivilegeEnabled(kSeRestoreName)) return 0;
  const sim::Identity caller = sim::CurrentIdentity();
  const bool mayTake = Granted(Checked(host), sim::kAccessWriteOwner) ||
                       sim::detail::PrivilegeEnabled(kSeTakeOwnershipName);
  if (!mayTake) return kErrorAccessDenied;
  if (!sim::MayOwnWithoutPrivilege(caller, sid)) return kErrorInvalidOwner;
  return 0;
}

std::uint32_t MissingObjectError(const std::filesystem::path& host) {
  return Exists(ParentOf(host)) ? kErrorFileNotFound : kErrorPathNotFound;
}

}  // namespace

namespace sim::detail {

std::optional<SecurityDescriptor> EffectiveDescriptor(const std::filesystem::path& host) {
  if (std::optional<SecurityDescriptor> own = Stored(host)) return own;
  return Derived(host);
}

bool MayCreateIn(const std::filesystem::path& folder, bool newFolder) {
  // A missing folder fails the create itself, with the error Windows gives.
  if (!Exists(folder)) return true;
  if (Granted(Checked(folder), newFolder ? kFileAppendData : kFileAddFile)) {
    return true;
  }
  return Fail(kErrorAccessDenied);
}

bool MayOpenForWriting(const std::filesystem::path& host, std::uint32_t access) {
  if (Granted(Checked(host), access)) return true;
  return Fail(kErrorAccessDenied);
}

bool MayDelete(const std::filesystem::path& host) {
  if (Granted(Checked(host), kAccessDelete)) return true;
  if (Granted(Checked(ParentOf(host)), kFileDeleteChild)) return true;
  return Fail(kErrorAccessDenied);
}

void RecordNewObject(const std::filesystem::path& host, bool folder,
                     const SecurityDescriptor* given) {
  const std::optional<SecurityDescriptor> parent = EffectiveDescriptor(ParentOf(host));
  if (!parent && given == nullptr) return;
  Store(host, DescriptorOfNewObject(parent.value_or(SecurityDescriptor{}), folder,
                                    CurrentIdentity(), given));
}

}  // namespace sim::detail

std::uint32_t GetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer* owner, AclPointer* dacl,
                                    SecurityDescriptorPointer* descriptor) {
  if (name == nullptr || objectType != kSeFileObject || descriptor == nullptr) {
    return kErrorInvalidParameter;
  }
  const std::filesystem::path host = sim::HostPathOf(name);
  if (!Exists(host)) return MissingObjectError(host);
  const std::optional<SecurityDescriptor> effective = sim::detail::EffectiveDescriptor(host);
  if (!Granted(Checked(host), sim::kAccessReadControl)) return kErrorAccessDenied;
  const SecurityDescriptor& whole = effective ? *effective : Parsed(kUnmodelledSddl);
  *descriptor = sim::detail::NewDescriptorMemory(whole);
  if (owner != nullptr) {
    *owner = nullptr;
    if ((information & kOwnerSecurityInformation) != 0) {
      GetSecurityDescriptorOwner(*descriptor, owner);
    }
  }
  if (dacl != nullptr) {
    *dacl = nullptr;
    bool present = false;
    if ((information & kDaclSecurityInformation) != 0) {
      GetSecurityDescriptorDacl(*descriptor, &present, dacl);
    }
  }
  return 0;
}

std::uint32_t SetNamedSecurityInfoW(const wchar_t* name, int objectType, std::uint32_t information,
                                    SidPointer owner, AclPointer dacl) {
  if (name == nullptr || objectType != kSeFileObject) return kErrorInvalidParameter;
  const std::filesystem::path host = sim::HostPathOf(name);
  if (!Exists(host)) return MissingObjectError(host);
  const std::optional<SecurityDescriptor> current = sim::detail::EffectiveDescriptor(host);
  SecurityDescriptor updated = current ? *current : Parsed(kUnmodelledSddl);
  const bool setsOwner = (information & kOwnerSecurityInformation) != 0;
  const bool setsDacl = (information & kDaclSecurityInformation) != 0;
  if (setsOwner) {
    const std::optional<std::string> sid = sim::detail::SidFromMemory(owner);
    if (!sid) return kErrorInvalidOwner;
    if (const std::uint32_t refused = OwnerChangeRefused(host, *sid)) return refused;
    updated.owner = *sid;
  }
  if (setsDacl) {
    if (!Granted(Checked(host), sim::kAccessWriteDac)) return kErrorAccessDenied;
    const std::optional<SecurityDescriptor> given = sim::detail::DaclFromMemory(dacl);
    if (!given) return kErrorInvalidParameter;
    updated.hasDacl = true;
    updated.dacl = given->dacl;
    std::erase_if(updated.dacl,
                  [](const sim::Ace& ace) { return (ace.flags & sim::kInheritedAce) != 0; });
    updated.daclProtected = (information & kProtectedDaclSecurityInformation) != 0;
    updated =
        Reinherited(updated, sim::detail::EffectiveDescriptor(ParentOf(host)), IsFolder(host));
  }
  Store(host, updated);
  if (setsDacl && IsFolder(host)) Propagate(host, updated);
  return 0;
}

}  // namespace platform
