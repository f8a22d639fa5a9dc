// Tokens by identity, the access check and inheritance, as Windows documents
// them for files, folders and pipes.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/security.h"

namespace platform::sim {

namespace {

// Exact string match; SIDs are compared as text.
bool Holds(const std::vector<std::string>& sids, const std::string& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// The SIDs deny entries match: the enabled ones, and a standard user's
// Administrators group, which its filtered token keeps for denial only.
std::vector<std::string> DenySids(const Identity& identity) {
  // For an unelevated desktop user, Administrators is added, so a deny entry for Administrators
  // still blocks that user even though an allow entry for it grants nothing.
  std::vector<std::string> sids = TokenSids(identity);
  if (identity.account == Account::kDesktopUser && !identity.elevated) {
    sids.push_back(kSidAdministrators);
  }
  return sids;
}

// An ACE handed down, with Creator Owner resolved for the object itself and
// kept for what it hands down further.
void HandDown(const Ace& ace, bool container, const std::string& owner, std::vector<Ace>* out) {
  const bool toFiles = (ace.flags & kObjectInheritAce) != 0;
  const bool toFolders = (ace.flags & kContainerInheritAce) != 0;
  const bool noPropagate = (ace.flags & kNoPropagateInheritAce) != 0;
  // A file takes only object-inherit entries, as plain effective entries carrying just the
  // inherited flag.
  if (!container) {
    if (!toFiles) return;
    Ace effective = ace;
    effective.flags = kInheritedAce;
    if (effective.sid == kSidCreatorOwner) effective.sid = owner;
    out->push_back(effective);
    return;
  }
  if (!toFiles && !toFolders) return;
  // A folder gets the entry as its own when it is meant for folders, and
  // keeps it inherit-only when it is only to pass on to files.
  const bool creatorOwner = ace.sid == kSidCreatorOwner;
  if (toFolders) {
    Ace effective = ace;
    effective.flags = kInheritedAce;
    // Creator Owner becomes the new owner on the folder itself. Any other entry without
    // no-propagate keeps OI and CI, so one entry both applies and passes on.
    if (creatorOwner) {
      effective.sid = owner;
    } else if (!noPropagate) {
      effective.flags |= ace.flags & (kObjectInheritAce | kContainerInheritAce);
    }
    out->push_back(effective);
    if (!creatorOwner || noPropagate) return;
  }
  // Example: (A;OICI;FA;;;CO) into a folder gives (A;ID;FA;;;owner) plus an inherit-only
  // (A;OICIIOID;FA;;;CO); with NP set, only the first.
  if (noPropagate) return;
  Ace passed = ace;
  passed.flags =
      kInheritedAce | kInheritOnlyAce | (ace.flags & (kObjectInheritAce | kContainerInheritAce));
  // An entry that is object-inherit only passes on to files alone.
  if (!toFolders) passed.flags &= static_cast<std::uint8_t>(~kContainerInheritAce);
  out->push_back(passed);
}

}  // namespace

std::uint32_t MapGenericFileRights(std::uint32_t mask) {
  // Generic bits are replaced by their file rights and other bits are kept: GENERIC_READ with
  // DELETE gives FILE_GENERIC_READ with DELETE.
  std::uint32_t mapped = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
  if ((mask & kGenericAll) != 0) mapped |= kFileAllAccess;
  if ((mask & kGenericRead) != 0) mapped |= kFileGenericRead;
  if ((mask & kGenericWrite) != 0) mapped |= kFileGenericWrite;
  if ((mask & kGenericExecute) != 0) mapped |= kFileGenericExecute;
  return mapped;
}

std::vector<std::string> TokenSids(const Identity& identity) {
  if (identity.account == Account::kSystem) {
    // SYSTEM always holds Administrators, whatever elevated says.
    return {kSidLocalSystem, kSidAdministrators, kSidEveryone, kSidAuthenticatedUsers};
  }
  std::vector<std::string> sids = {kSidDesktopUser, kSidEveryone, kSidUsers, kSidInteractive,
                                   kSidAuthenticatedUsers};
  if (identity.elevated) sids.push_back(kSidAdministrators);
  return sids;
}

std::string TokenOwnerSid(const Identity& identity) {
  if (identity.account == Account::kSystem) return kSidLocalSystem;
  // The default owner of new objects: an elevated user's objects belong to Administrators.
  return identity.elevated ? kSidAdministrators : kSidDesktopUser;
}

bool MayOwnWithoutPrivilege(const Identity& identity, std::string_view sid) {
  // SYSTEM's token holds Administrators as a group that may own objects.
  if (identity.account == Account::kSystem) {
    return sid == kSidLocalSystem || sid == kSidAdministrators;
  }
  return sid == kSidDesktopUser || (identity.elevated && sid == kSidAdministrators);
}

bool AccessGranted(const SecurityDescriptor& descriptor, const Identity& identity,
                   std::uint32_t desired) {
  // No DACL grants everything. An empty DACL grants only a request for no rights.
  if (!descriptor.hasDacl) return true;
  std::uint32_t wanted = MapGenericFileRights(desired);
  const std::vector<std::string> enabled = TokenSids(identity);
  const std::vector<std::string> denied = DenySids(identity);
  // The owner always gets READ_CONTROL and WRITE_DAC without needing an entry.
  if (!descriptor.owner.empty() && Holds(enabled, descriptor.owner)) {
    wanted &= ~(kAccessReadControl | kAccessWriteDac);
  }
  std::uint32_t granted = 0;
  for (const Ace& ace : descriptor.dacl) {
    // Entries are read in order: a right granted by an earlier allow is not taken back by a later
    // deny, so deny entries must come first to take effect. Example: allow FA to Users, then deny
    // FW to Users, still grants write.
    if (wanted == 0) return true;
    if ((ace.flags & kInheritOnlyAce) != 0) continue;
    const std::uint32_t mask = MapGenericFileRights(ace.mask);
    if (!ace.allow) {
      // Deny entries match DenySids; allow entries below match only the enabled SIDs.
      if (Holds(denied, ace.sid) && (mask & wanted & ~granted) != 0) return false;
      continue;
    }
    if (Holds(enabled, ace.sid)) granted |= mask & wanted;
    if ((wanted & ~granted) == 0) return true;
  }
  // Reached when the DACL runs out; any wanted right still not granted means denial.
  return (wanted & ~granted) == 0;
}

std::vector<Ace> InheritedAces(const SecurityDescriptor& parent, bool container,
                               const std::string& owner) {
  std::vector<Ace> aces;
  // A parent without a DACL hands nothing down.
  if (!parent.hasDacl) return aces;
  for (const Ace& ace : parent.dacl) HandDown(ace, container, owner, &aces);
  return aces;
}

SecurityDescriptor DescriptorOfNewObject(const SecurityDescriptor& parent, bool container,
                                         const Identity& creator, const SecurityDescriptor* given) {
  SecurityDescriptor descriptor;
  // A given owner or group wins; otherwise both come from TokenOwnerSid.
  descriptor.owner =
      given != nullptr && !given->owner.empty() ? given->owner : TokenOwnerSid(creator);
  descriptor.group =
      given != nullptr && !given->group.empty() ? given->group : TokenOwnerSid(creator);
  descriptor.hasDacl = true;
  descriptor.daclAutoInherited = true;
  // Given entries come first and inherited ones after; a protected given DACL takes nothing from
  // the parent.
  if (given != nullptr && given->hasDacl) {
    descriptor.dacl = given->dacl;
    descriptor.daclProtected = given->daclProtected;
  }
  if (!descriptor.daclProtected) {
    // Creator Owner resolves to the final owner, whether given or the default.
    for (Ace& ace : InheritedAces(parent, container, descriptor.owner)) {
      descriptor.dacl.push_back(std::move(ace));
    }
  }
  return descriptor;
}

}  // namespace platform::sim
