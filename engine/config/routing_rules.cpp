/*
 * Builds Xray routing rules as indented JSON text and splices them into a configuration without
 * parsing it. The order is an api rule, then direct rules for the server address, the bypass hosts
 * and the blocked processes, then the forced DNS servers direct and a catch-all to the proxy.
 * Every rule ends in a comma and a line feed so rules concatenate. InsertFirstEntry or
 * AppendClosedList drops the final comma where the list closes. The new rules go in front of any
 * existing ones.
 */
#include "engine/config/routing_rules.h"

#include <string_view>

#include "engine/config/json_text.h"
#include "engine/config/text_scan.h"
#include "engine/tunnel_values.h"

namespace norvane {

namespace {

// Kept first so that traffic from the api inbound reaches the api outbound before a later rule,
// such as the catch-all, can take it; Xray matches rules in order.
constexpr std::string_view kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n"
    "      \"outboundTag\": \"api\"\n    },\n";
constexpr std::string_view kRuleHead = "    {\n      \"type\": \"field\",\n      \"";
constexpr std::string_view kListOpener = "\": [\"";
constexpr std::string_view kDirectTail = "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
constexpr std::string_view kProcessHead =
    "    {\n      \"type\": \"field\",\n      \"process\": [\"";
// The forced DNS servers go direct, everything else through the proxy.
const std::string& ClosingRules() {
  // Built once on first use. The last rule matches all TCP and UDP traffic, so anything placed
  // after it would never match.
  static const std::string rules =
      "    {\n      \"type\": \"field\",\n      \"ip\": " + ForcedDnsServersJson(", ") +
      ",\n      \"outboundTag\": \"direct\"\n    },\n"
      "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n"
      "      \"outboundTag\": \"proxy\"\n    },\n";
  return rules;
}
constexpr std::string_view kRoutingHead =
    "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr std::string_view kRoutingTail = "  ]\n},";
constexpr std::string_view kRulesHead = "\n  \"rules\": [\n";
constexpr std::string_view kRulesTail = "  ],";

// Values come from the configuration as raw string content; escaping keeps
// the rule valid JSON whatever they hold.
std::string HostRule(const std::string& host) {
  std::string rule(kRuleHead);
  rule += text_scan::IsIPv4Literal(host) ? "ip" : "domain";
  rule += kListOpener;
  rule += json_text::EscapeStringContent(host);
  rule += kDirectTail;
  return rule;
}

std::string FileName(const std::string& entry) {
  // Both separators count: C:\apps\x.exe and /opt/x reduce to their last part. A path that ends in
  // a separator gives an empty name and no rule.
  const std::size_t separator = entry.find_last_of("\\/");
  return separator == std::string::npos ? entry : entry.substr(separator + 1);
}

// The rule list without its last ',', so that its last rule closes the list.
void AppendClosedList(std::string& out, std::string_view rules) {
  // Cuts only the last comma and keeps the line feed after it, so the final "}," becomes "}"
  // followed by that line feed.
  const std::size_t comma = rules.rfind(',');
  out += rules.substr(0, comma);
  if (comma != std::string_view::npos) out += rules.substr(comma + 1);
}

}  // namespace

std::string BuildDirectHostRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& host : hosts) {
    if (!host.empty()) rules += HostRule(host);
  }
  return rules;
}

std::string BuildProcessBypassRules(const std::vector<std::string>& apps) {
  std::string rules;
  for (const std::string& app : apps) {
    const std::string name = FileName(app);
    if (name.empty()) continue;
    rules += kProcessHead;
    rules += json_text::EscapeStringContent(name);
    rules += kDirectTail;
  }
  return rules;
}

bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& hosts,
                        const std::vector<std::string>& blockedApps) {
  // With nothing to route specially, the config stays untouched and false is returned; the api and
  // closing rules are not added on their own.
  if (serverAddress.empty() && hosts.empty() && blockedApps.empty()) return false;

  // A line feed first: an existing rules array gets it before the rules.
  std::string rules = "\n";
  rules += kApiRule;
  if (!serverAddress.empty()) rules += HostRule(serverAddress);
  rules += BuildDirectHostRules(hosts);
  rules += BuildProcessBypassRules(blockedApps);
  rules += ClosingRules();
  // The same rules without the leading line feed, for the new blocks whose heads already end in
  // one.
  const std::string_view ruleList = std::string_view(rules).substr(1);

  // Every place found here stands outside string literals, and an entry that
  // goes into an empty array or object loses its trailing comma.
  const std::size_t routing = config.find("\"routing\"");
  // Without a routing section, a whole routing member goes in as the first member of the first
  // object found outside literals. For example, {} gets the block with its trailing comma dropped.
  if (routing == std::string::npos) {
    const std::size_t brace = json_text::FindOutsideStrings(config, '{', 0);
    if (brace == json_text::npos) return false;
    std::string block(kRoutingHead);
    AppendClosedList(block, ruleList);
    block += kRoutingTail;
    json_text::InsertFirstEntry(config, brace, block);
    return true;
  }

  // An existing rules array gets the new rules in front, so they are matched before the
  // configuration's own rules.
  const std::size_t rulesKey = config.find("\"rules\"", routing);
  if (rulesKey != std::string::npos) {
    const std::size_t bracket = json_text::FindOutsideStrings(config, '[', rulesKey);
    if (bracket == json_text::npos) return false;
    json_text::InsertFirstEntry(config, bracket, rules);
    return true;
  }

  // When routing exists without rules, a rules member is inserted as the first member of the
  // routing object.
  const std::size_t brace = json_text::FindOutsideStrings(config, '{', routing);
  if (brace == json_text::npos) return false;
  std::string block(kRulesHead);
  AppendClosedList(block, ruleList);
  block += kRulesTail;
  json_text::InsertFirstEntry(config, brace, block);
  return true;
}

}  // namespace norvane
