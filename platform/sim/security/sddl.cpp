// SDDL text of the sim's security descriptors, as Windows reads and writes it.
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sim/security.h"

namespace platform::sim {

namespace {

struct Alias {
  std::string_view alias;
  std::string_view sid;
};

// Two-letter aliases read and written for well-known SIDs; FormatSid writes the alias whenever a
// SID matches one.
constexpr Alias kSidAliases[] = {
    {"SY", kSidLocalSystem},        {"BA", kSidAdministrators}, {"BU", kSidUsers},
    {"AU", kSidAuthenticatedUsers}, {"WD", kSidEveryone},       {"IU", kSidInteractive},
    {"CO", kSidCreatorOwner},       {"OW", "S-1-3-4"},
};

struct Right {
  std::string_view name;
  std::uint32_t mask;
};

// Names that ParseRights reads; FormatRights never writes them, only hex.
constexpr Right kRights[] = {
    {"GA", kGenericAll},       {"GR", kGenericRead},        {"GW", kGenericWrite},
    {"GX", kGenericExecute},   {"FA", kFileAllAccess},      {"FR", kFileGenericRead},
    {"FW", kFileGenericWrite}, {"FX", kFileGenericExecute}, {"RC", kAccessReadControl},
    {"SD", kAccessDelete},     {"WD", kAccessWriteDac},     {"WO", kAccessWriteOwner},
};

struct Flag {
  std::string_view name;
  std::uint8_t flag;
};

// The order here sets the order FormatAceFlags writes flags in: OI, CI, NP, IO, ID.
constexpr Flag kAceFlags[] = {
    {"OI", kObjectInheritAce}, {"CI", kContainerInheritAce}, {"NP", kNoPropagateInheritAce},
    {"IO", kInheritOnlyAce},   {"ID", kInheritedAce},
};

bool IsSidText(std::string_view text) {
  // A literal SID needs "S-1-" and at least one more character, digits and dashes only, not ending
  // in '-'; "S-1-" and "S-1-5-" both fail.
  if (!text.starts_with("S-1-") || text.size() == 4) return false;
  for (const char c : text.substr(4)) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  }
  return text.back() != '-';
}

std::optional<std::string> ParseSid(std::string_view text) {
  for (const Alias& alias : kSidAliases) {
    // Aliases are checked first, so "SY" is always read as an alias.
    if (text == alias.alias) return std::string(alias.sid);
  }
  if (IsSidText(text)) return std::string(text);
  return std::nullopt;
}

std::string FormatSid(const std::string& sid) {
  for (const Alias& alias : kSidAliases) {
    if (sid == alias.sid) return std::string(alias.alias);
  }
  return sid;
}

std::optional<std::uint32_t> ParseRights(std::string_view text) {
  // Hex form: "0x" followed by hex digits that must all be consumed; "0x" alone fails. Example:
  // "0x1F" gives 31.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t mask = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + 2, end, mask, 16);
    if (text.size() == 2 || error != std::errc() || stop != end) return std::nullopt;
    return mask;
  }
  std::uint32_t mask = 0;
  // Otherwise a run of two-letter names: "GRGW" ORs both masks. An odd length or an unknown pair
  // fails, and empty text gives mask 0.
  for (std::size_t at = 0; at < text.size(); at += 2) {
    if (at + 2 > text.size()) return std::nullopt;
    const std::string_view name = text.substr(at, 2);
    bool known = false;
    for (const Right& right : kRights) {
      if (name == right.name) {
        mask |= right.mask;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

std::optional<std::uint8_t> ParseAceFlags(std::string_view text) {
  std::uint8_t flags = 0;
  // Flags pair up the same way; empty text means no flags.
  for (std::size_t at = 0; at < text.size(); at += 2) {
    if (at + 2 > text.size()) return std::nullopt;
    bool known = false;
    for (const Flag& flag : kAceFlags) {
      if (text.substr(at, 2) == flag.name) {
        flags |= flag.flag;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return flags;
}

// "(A;OICI;FA;;;SY)" without its parentheses.
std::optional<Ace> ParseAce(std::string_view text) {
  std::string_view fields[6];
  std::size_t count = 0;
  // Splits on ';' into at most six fields; fewer than six fails.
  while (count < 6) {
    const std::size_t end = text.find(';');
    fields[count++] = text.substr(0, end);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The object type fields must be empty; only type A or D is accepted.
  if (count != 6 || !fields[3].empty() || !fields[4].empty()) return std::nullopt;
  Ace ace;
  if (fields[0] == "A") {
    ace.allow = true;
  } else if (fields[0] == "D") {
    ace.allow = false;
  } else {
    return std::nullopt;
  }
  const auto flags = ParseAceFlags(fields[1]);
  const auto rights = ParseRights(fields[2]);
  const auto sid = ParseSid(fields[5]);
  if (!flags || !rights || !sid) return std::nullopt;
  ace.flags = *flags;
  ace.mask = *rights;
  ace.sid = *sid;
  return ace;
}

bool ParseDacl(std::string_view text, SecurityDescriptor* descriptor) {
  descriptor->hasDacl = true;
  // NO_ACCESS_CONTROL means no DACL, which AccessGranted treats as full access; an empty "D:" is a
  // DACL with no entries.
  if (text == "NO_ACCESS_CONTROL") {
    descriptor->hasDacl = false;
    return true;
  }
  // Control flags come before the first entry, in any order and repeatable: P protects, AI sets
  // auto-inherited, and AR is read but sets nothing.
  while (!text.empty() && text.front() != '(') {
    if (text.starts_with("P")) {
      descriptor->daclProtected = true;
      text.remove_prefix(1);
    } else if (text.starts_with("AI") || text.starts_with("AR")) {
      descriptor->daclAutoInherited = descriptor->daclAutoInherited || text.starts_with("AI");
      text.remove_prefix(2);
    } else {
      return false;
    }
  }
  while (!text.empty()) {
    const std::size_t close = text.find(')');
    // Each entry must be in parentheses; any text between entries fails.
    if (text.front() != '(' || close == std::string_view::npos) return false;
    const std::optional<Ace> ace = ParseAce(text.substr(1, close - 1));
    if (!ace) return false;
    descriptor->dacl.push_back(*ace);
    text.remove_prefix(close + 1);
  }
  return true;
}

// Where the next "X:" part begins: the first of "O:", "G:", "D:", "S:" past
// at that is not inside an ACE.
std::size_t NextPart(std::string_view text, std::size_t at) {
  int depth = 0;
  // depth keeps a tag inside an entry from ending the DACL part; in "D:(A;;FA;;;SY)G:BA" the part
  // ends at 'G'. The scan stops one short of the end because a tag needs a following ':'.
  for (std::size_t i = at; i + 1 < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    const bool tag = text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S';
    if (depth == 0 && tag && text[i + 1] == ':') return i;
  }
  return text.size();
}

std::string FormatRights(std::uint32_t mask) {
  char digits[16];
  // Lowercase hex without leading zeros; 16 characters cover the eight digits a 32-bit mask needs.
  // Example: 31 becomes "0x1f".
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, mask, 16);
  return "0x" + std::string(digits, end);
}

std::string FormatAceFlags(std::uint8_t flags) {
  std::string text;
  for (const Flag& flag : kAceFlags) {
    if ((flags & flag.flag) != 0) text += flag.name;
  }
  return text;
}

}  // namespace

std::optional<SecurityDescriptor> ParseSddl(std::string_view sddl) {
  SecurityDescriptor descriptor;
  std::size_t at = NextPart(sddl, 0);
  // The text must start with a part tag; empty text gives a default-constructed descriptor.
  if (at != 0 && !sddl.empty()) return std::nullopt;
  while (at < sddl.size()) {
    const char tag = sddl[at];
    const std::size_t next = NextPart(sddl, at + 2);
    // A part's value runs from after "X:" to the next tag. A repeated O or G overwrites the
    // earlier one, and a repeated D adds its entries to the same DACL.
    const std::string_view value = sddl.substr(at + 2, next - at - 2);
    if (tag == 'O' || tag == 'G') {
      const std::optional<std::string> sid = ParseSid(value);
      if (!sid) return std::nullopt;
      (tag == 'O' ? descriptor.owner : descriptor.group) = *sid;
    } else if (tag == 'D') {
      if (!ParseDacl(value, &descriptor)) return std::nullopt;
    } else {
      // Any other tag, including a SACL part, fails the whole parse.
      return std::nullopt;
    }
    at = next;
  }
  return descriptor;
}

std::string FormatSddl(const SecurityDescriptor& descriptor) {
  std::string text;
  // Parts are written in O, G, D order, and an empty owner or group is left out.
  if (!descriptor.owner.empty()) text += "O:" + FormatSid(descriptor.owner);
  if (!descriptor.group.empty()) text += "G:" + FormatSid(descriptor.group);
  if (!descriptor.hasDacl) return text;
  text += "D:";
  if (descriptor.daclProtected) text += "P";
  if (descriptor.daclAutoInherited) text += "AI";
  // Every mask is written as hex, so "FA" read in comes back as its hex mask.
  for (const Ace& ace : descriptor.dacl) {
    text += std::string("(") + (ace.allow ? "A" : "D") + ";" + FormatAceFlags(ace.flags) + ";" +
            FormatRights(ace.mask) + ";;;" + FormatSid(ace.sid) + ")";
  }
  return text;
}

}  // namespace platform::sim
