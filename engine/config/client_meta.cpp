/*
 * Pulls client hints out of a configuration text by pattern search rather than full JSON parsing.
 * It then cuts the consumed members out so the rest of the text stays valid for xray.
 * ParseClientMeta first reads and removes the blocked-apps member, then reads the meta fields and
 * removes the meta member. RemoveJsonMember relies on json_text to locate the member's key, colon
 * and value boundaries.
 */
#include "engine/config/client_meta.h"

#include <string_view>

#include "engine/config/json_text.h"
#include "engine/config/text_scan.h"

namespace norvane {

const char kDefaultPanelHost[] = NORVANE_DEFAULT_PANEL_HOST;

namespace {

using text_scan::KeyPattern;
using text_scan::ValueForm;

constexpr std::string_view kBlockedAppsKey = "\"__norvane_blocked_apps\"";
constexpr std::string_view kMetaKey = "\"norvaneMeta\"";
// The longest a DNS name can be written.
constexpr std::size_t kMaxDirectDomainLength = 253;

bool IsDirectDomainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':' || c == '*';
}

// An entry with any byte outside the allowed set, such as a quote, backslash or space, is dropped
// whole rather than cleaned.
bool IsDirectDomain(std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxDirectDomainLength) return false;
  for (char c : entry) {
    if (!IsDirectDomainByte(c)) return false;
  }
  return true;
}

// The string entries of the first array value of `key` anywhere in the text.
std::vector<std::string_view> ArrayStrings(const std::string& text, std::string_view key) {
  const KeyPattern pattern(key, ValueForm::kBracketed, true);
  const text_scan::Found found = text_scan::Search(pattern, text);
  if (!found) return {};
  return text_scan::QuotedRuns(found.group);
}

void ReadMetaValues(const std::string& text, ClientMeta* meta) {
  const KeyPattern panelHost("\"panelHost\"", ValueForm::kQuotedText, true);
  const text_scan::Found host = text_scan::Search(panelHost, text);
  if (host) meta->panelHost = std::string(host.group);

  for (std::string_view subnet : ArrayStrings(text, "\"bypassSubnets\"")) {
    meta->bypassSubnets.emplace_back(subnet);
  }
  for (std::string_view domain : ArrayStrings(text, "\"directDomains\"")) {
    if (IsDirectDomain(domain)) meta->directDomains.emplace_back(domain);
  }

  const KeyPattern sharePorts("\"shareProxyPorts\"", ValueForm::kBracketed, true);
  const text_scan::Found ports = text_scan::Search(sharePorts, text);
  if (!ports) return;
  // Whatever digit runs come back, only values 1 through 65535 are kept; for example "0" and
  // "70000" are dropped.
  for (std::string_view digits : text_scan::DigitRuns(ports.group, 5)) {
    std::int32_t port = 0;
    for (char c : digits) port = port * 10 + (c - '0');
    if (port >= 1 && port <= 65535) meta->shareProxyPorts.push_back(port);
  }
}

}  // namespace

ClientMeta ParseClientMeta(std::string& config) {
  ClientMeta meta;
  const std::size_t blockedAt = config.find(kBlockedAppsKey);
  if (blockedAt != std::string::npos) {
    for (std::string_view app : ArrayStrings(config, kBlockedAppsKey)) {
      meta.blockedApps.emplace_back(app);
    }
    RemoveJsonMember(config, blockedAt);
  }

  // Searched only after the blocked-apps member is erased, because that erase shifts every later
  // offset.
  const std::size_t metaAt = config.find(kMetaKey);
  // Without the meta key no meta field is read at all.
  if (metaAt == std::string::npos) return meta;
  ReadMetaValues(config, &meta);
  RemoveJsonMember(config, metaAt);
  return meta;
}

void RemoveJsonMember(std::string& text, std::size_t keyPos) {
  // A keyPos of npos from a failed find fails this bound and changes nothing.
  if (keyPos >= text.size() || text[keyPos] != '"') return;
  if (!json_text::IsOutsideStrings(text, keyPos)) return;
  const std::size_t keyEnd = json_text::StringEnd(text, keyPos);
  if (keyEnd == json_text::npos) return;
  const std::size_t colon = json_text::SkipBlanks(text, keyEnd);
  if (colon >= text.size() || text[colon] != ':') return;
  const std::size_t valueEnd = json_text::ValueEnd(text, json_text::SkipBlanks(text, colon + 1));
  if (valueEnd == json_text::npos) return;

  // Example: in {"a":1, "k":2} the blanks and the comma before "k" go with it, leaving {"a":1}.
  // Taking the preceding comma also covers a last member, which has no comma after it.
  std::size_t start = keyPos;
  while (start > 0 && json_text::IsBlank(text[start - 1])) --start;
  const bool tookComma = start > 0 && text[start - 1] == ',';
  if (tookComma) --start;

  std::size_t end = json_text::SkipBlanks(text, valueEnd);
  // The following comma goes only when no preceding one was taken, i.e. when the member comes
  // first: {"k":2, "a":1} becomes { "a":1}. Removing both commas would join the neighbours.
  if (!tookComma && end < text.size() && text[end] == ',') ++end;
  text.erase(start, end - start);
}

}  // namespace norvane
