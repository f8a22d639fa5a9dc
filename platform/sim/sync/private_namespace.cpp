// Boundary descriptors and private namespaces on the simulated host. A
// namespace is a machine-wide named object (sync/lock_file.h) keyed by its
// boundary's name and SIDs, whose file holds the SDDL its creator gave;
// the aliases a process opened namespaces under are the process's own.
#include "sync/private_namespace.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/security.h"
#include "platform/sim/text.h"
#include "platform/sync.h"
#include "security/security_memory.h"
#include "sim_internal.h"
#include "sync/lock_file.h"

namespace platform {

// The SIDs are kept as text in the order they were added, duplicates included.
struct BoundaryDescriptorObject {
  std::wstring name;
  std::vector<std::string> sids;
};

// key is the machine-wide name from NamespaceKey; hold keeps the shared lock that keeps the
// namespace in being while this object lives, and deleting the object drops it.
struct PrivateNamespaceObject {
  std::wstring alias;
  std::wstring key;
  std::shared_ptr<sim::detail::PipeEnd> hold;
};

namespace {

using sim::detail::Fail;

constexpr char kNamespaceFolder[] = "namespaces";

// Allocated once and never freed, like Aliases, so both stay usable while the program ends.
std::mutex& AliasMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Alias -> the namespace key, for the namespaces this process holds open.
std::map<std::wstring, std::wstring>& Aliases() {
  static auto* aliases = new std::map<std::wstring, std::wstring>;
  return *aliases;
}

// The SIDs are sorted, so adding them in any order gives one key. Example: name L"B" with
// "S-1-5-32" then "S-1-1-0" gives L"B|S-1-1-0|S-1-5-32". A repeated SID appears twice and so gives
// a different key.
std::wstring NamespaceKey(const BoundaryDescriptorObject& boundary) {
  std::vector<std::string> sids = boundary.sids;
  std::sort(sids.begin(), sids.end());
  std::wstring key = boundary.name;
  for (const std::string& sid : sids) key += L"|" + sim::WideFromUtf8(sid);
  return key;
}

// Every SID of the boundary must be among the current token's SIDs; a boundary with no SIDs passes
// trivially.
bool TokenHoldsBoundary(const BoundaryDescriptorObject& boundary) {
  const std::vector<std::string> held = sim::TokenSids(sim::CurrentIdentity());
  return std::all_of(boundary.sids.begin(), boundary.sids.end(), [&](const std::string& sid) {
    return std::find(held.begin(), held.end(), sid) != held.end();
  });
}

// What a namespace made without attributes gets: the creator's token's
// default DACL.
std::string DefaultNamespaceSddl() {
  // Grants generic-all to SY and to the token's owner, and to no one else.
  return "D:(A;;GA;;;SY)(A;;GA;;;" + sim::TokenOwnerSid(sim::CurrentIdentity()) + ")";
}

// An alias may not contain a backslash because PrivateObjectName splits a name at its first
// backslash to find the alias.
bool ValidAlias(const wchar_t* alias) {
  return alias != nullptr && *alias != L'\0' &&
         std::wstring_view(alias).find(L'\\') == std::wstring_view::npos;
}

// A second open under the same alias in this process replaces the alias's earlier key. The
// returned object is owned by the caller and freed by ClosePrivateNamespace.
PrivateNamespaceHandle Opened(const std::wstring& key, const wchar_t* alias) {
  const int fd = sim::detail::HoldNamedObject(sim::detail::NamedObjectFile(kNamespaceFolder, key));
  if (fd < 0) return nullptr;
  auto* opened = new PrivateNamespaceObject{alias, key, std::make_shared<sim::detail::PipeEnd>(fd)};
  const std::lock_guard<std::mutex> lock(AliasMutex());
  Aliases()[alias] = key;
  return opened;
}

}  // namespace

BoundaryDescriptorHandle CreateBoundaryDescriptorW(const wchar_t* name, std::uint32_t flags) {
  if (name == nullptr || flags != 0) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  // The new descriptor has no SIDs; CreatePrivateNamespaceW refuses it until one is added.
  return new BoundaryDescriptorObject{name, {}};
}

bool AddSIDToBoundaryDescriptor(BoundaryDescriptorHandle* descriptor, SidPointer sid) {
  // Takes a pointer to the handle; both it and the handle must be non-null.
  if (descriptor == nullptr || *descriptor == nullptr) return Fail(kErrorInvalidParameter);
  const std::optional<std::string> text = sim::detail::SidFromMemory(sid);
  if (!text) return Fail(kErrorInvalidParameter);
  (*descriptor)->sids.push_back(*text);
  return true;
}

void DeleteBoundaryDescriptor(BoundaryDescriptorHandle descriptor) {
  delete descriptor;
}

PrivateNamespaceHandle CreatePrivateNamespaceW(const SecurityAttributes* attributes,
                                               BoundaryDescriptorHandle boundary,
                                               const wchar_t* aliasPrefix) {
  // Unlike an open, creating needs at least one SID in the boundary.
  if (boundary == nullptr || boundary->sids.empty() || !ValidAlias(aliasPrefix)) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (const auto fault =
          sim::InjectedFault("CreatePrivateNamespaceW", sim::Utf8FromWide(boundary->name))) {
    Fail(*fault);
    return nullptr;
  }
  std::string sddl = DefaultNamespaceSddl();
  // Without a descriptor in the attributes, the creator's default DACL from DefaultNamespaceSddl
  // is stored.
  if (attributes != nullptr && attributes->securityDescriptor != nullptr) {
    const std::optional<sim::SecurityDescriptor> given =
        sim::detail::DescriptorFromMemory(attributes->securityDescriptor);
    if (!given) {
      Fail(kErrorInvalidSecurityDescr);
      return nullptr;
    }
    sddl = sim::FormatSddl(*given);
  }
  if (!TokenHoldsBoundary(*boundary)) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  const std::wstring key = NamespaceKey(*boundary);
  const std::filesystem::path file = sim::detail::NamedObjectFile(kNamespaceFolder, key);
  // Another process's live handle makes this an error even when it opened the namespace rather
  // than created it.
  if (sim::detail::NamedObjectInBeing(file)) {
    Fail(kErrorAlreadyExists);
    return nullptr;
  }
  // The descriptor is in the file before a handle holds it, so that an open
  // never finds the namespace without it.
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << sddl;
  return Opened(key, aliasPrefix);
}

// The boundary's SIDs are not checked against the token here; access depends only on the stored
// SDDL.
PrivateNamespaceHandle OpenPrivateNamespaceW(BoundaryDescriptorHandle boundary,
                                             const wchar_t* aliasPrefix) {
  if (boundary == nullptr || !ValidAlias(aliasPrefix)) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const std::wstring key = NamespaceKey(*boundary);
  const std::filesystem::path file = sim::detail::NamedObjectFile(kNamespaceFolder, key);
  if (!sim::detail::NamedObjectInBeing(file)) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  std::ifstream stored(file, std::ios::binary);
  const std::string sddl{std::istreambuf_iterator<char>(stored), std::istreambuf_iterator<char>()};
  const std::optional<sim::SecurityDescriptor> descriptor = sim::ParseSddl(sddl);
  // Stored SDDL that does not parse is treated as a refusal of access, the same as a DACL that
  // does not grant generic read.
  if (!descriptor || !sim::AccessGranted(*descriptor, sim::CurrentIdentity(), sim::kGenericRead)) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return Opened(key, aliasPrefix);
}

// The alias is removed only while it still maps to this handle's key, so closing an older handle
// does not drop the mapping of a later open that took the same alias. flags is ignored.
bool ClosePrivateNamespace(PrivateNamespaceHandle handle, std::uint32_t flags) {
  static_cast<void>(flags);
  if (handle == nullptr) return Fail(kErrorInvalidHandle);
  {
    const std::lock_guard<std::mutex> lock(AliasMutex());
    const auto found = Aliases().find(handle->alias);
    if (found != Aliases().end() && found->second == handle->key) Aliases().erase(found);
  }
  delete handle;
  return true;
}

namespace sim::detail {

// Example: with alias L"A" mapped to key K, L"A\Foo" becomes L"<namespace K>\Foo", keeping the
// backslash. A name without a backslash, or with an alias this process has not opened, gives
// nothing.
std::optional<std::wstring> PrivateObjectName(const std::wstring& name) {
  const std::size_t separator = name.find(L'\\');
  if (separator == std::wstring::npos) return std::nullopt;
  const std::lock_guard<std::mutex> lock(AliasMutex());
  const auto found = Aliases().find(name.substr(0, separator));
  if (found == Aliases().end()) return std::nullopt;
  return L"<namespace " + found->second + L">" + name.substr(separator);
}

}  // namespace sim::detail

}  // namespace platform
