#include "engine/config/xray_config_rewrite.h"

#include <cstddef>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/config/client_meta.h"
#include "engine/config/json_text.h"
#include "engine/config/routing_rules.h"
#include "engine/config/text_scan.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/vpn_service.h"

namespace norvane {

namespace {

using text_scan::KeyPattern;
using text_scan::ValueForm;

constexpr std::string_view kLoopbackListen = "\"listen\": \"127.0.0.1\"";
constexpr std::string_view kStatsBlock = "\n\"stats\": {},";
constexpr std::string_view kPolicyBlock =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, "
    "\"statsOutboundDownlink\": true } },";
constexpr std::string_view kApiBlock =
    "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";

// Function-local statics are built once, on first use, and shared by every later call.
const std::string& ForcedServerList() {
  static const std::string list = ForcedDnsServersJson(",");
  return list;
}

const std::string& DnsBlock() {
  static const std::string block =
      "\n\"dns\":{\"servers\":" + ForcedServerList() + ",\"queryStrategy\":\"UseIPv4\"},";
  return block;
}

// A dokodemo-door inbound tagged "api", on the stats API port and host. It ends in a comma because
// it is placed ahead of the array's existing first entry.
const std::string& ApiInbound() {
  static const std::string inbound =
      "\n    {\n      \"tag\": \"api\",\n      \"port\": " + std::to_string(kStatsApiPort) +
      ",\n      \"listen\": \"" + kStatsApiHost +
      "\",\n      \"protocol\": \"dokodemo-door\",\n"
      "      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
  return inbound;
}

// How far the DNS server array may stand from the keys that lead to it.
constexpr std::size_t kForcedServersKeyReach = 2000;
// The '[' must open within 64 bytes after the "servers" key.
constexpr std::size_t kForcedServersBracketReach = 64;
constexpr std::size_t kCustomServersKeyReach = 800;

constexpr std::size_t kConfigDumpBytes = 500;

// Spare capacity for the edits: 1024 bytes for the fixed blocks plus 128 bytes and the entry
// length per routing entry.
constexpr std::size_t kFixedInsertionsBytes = 1024;
constexpr std::size_t kRoutingBytesPerEntry = 128;

bool Contains(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

// Blocks go right after the first '{', as the object's first members. An
// insertion there leaves that brace where it was, so it is looked up once.
bool InsertAtHead(std::string& text, std::size_t brace, std::string_view block) {
  // Without a '{' nothing is inserted, and false is returned.
  if (brace == json_text::npos) return false;
  json_text::InsertFirstEntry(text, brace, block);
  return true;
}

// End of the server array opening at `open`: one past the ']' that brings
// the bracket depth back to zero; a '}' doing so does not end it.
std::size_t ServerArrayEnd(std::string_view text, std::size_t open) {
  // Both bracket kinds count toward depth, so objects inside the array do not end it, and strings
  // with escapes are skipped. For [{"a":"]"},"x"], the quoted ']' is ignored and the final ']'
  // ends the array.
  std::ptrdiff_t depth = 0;
  bool inString = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
      if (depth == 0 && c == ']') return i + 1;
    }
  }
  return std::string::npos;
}

// Replaces the configuration's DNS server array, or adds a "dns" member
// when none can be found near the first "dns" text.
bool ForceDnsServers(std::string& text, std::size_t brace) {
  const std::size_t dns = text.find("\"dns\"");
  if (dns != std::string::npos) {
    const std::size_t servers = text.find("\"servers\"", dns);
    // "servers" must follow the first "dns" within 2000 bytes. Any miss along the way falls back
    // to adding a whole dns block at the head.
    if (servers != std::string::npos && servers < dns + kForcedServersKeyReach) {
      const std::size_t open =
          json_text::FindOutsideStrings(text, '[', servers, servers + kForcedServersBracketReach);
      if (open != json_text::npos) {
        const std::size_t end = ServerArrayEnd(text, open);
        if (end != std::string::npos) {
          text.replace(open, end - open, ForcedServerList());
          return true;
        }
      }
    }
  }
  return InsertAtHead(text, brace, DnsBlock());
}

void AddApiInbound(std::string& text) {
  const std::size_t inbounds = text.find("\"inbounds\"");
  // Any "dokodemo-door" text anywhere suppresses the addition, as does a configuration without
  // "inbounds".
  if (inbounds == std::string::npos || Contains(text, "dokodemo-door")) return;
  const std::size_t open = json_text::FindOutsideStrings(text, '[', inbounds);
  if (open == json_text::npos) return;
  json_text::InsertFirstEntry(text, open, ApiInbound());
}

// The host in an address capture: inside brackets, before a single port
// colon, or the whole text (an IPv6 literal without brackets stays whole).
std::string HostOf(std::string_view capture) {
  // Examples: "[::1]:443" gives "::1", "host:443" gives "host", and "2001:db8::1" stays whole
  // because it has a second colon. A leading colon also leaves the text whole.
  const std::size_t closing = capture.find(']');
  if (capture.size() > 2 && capture.front() == '[' && closing != std::string_view::npos) {
    return std::string(capture.substr(1, closing - 1));
  }
  const std::size_t colon = capture.find(':');
  if (colon != std::string_view::npos && colon != 0 &&
      capture.find(':', colon + 1) == std::string_view::npos) {
    return std::string(capture.substr(0, colon));
  }
  return std::string(capture);
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

struct ServerPattern {
  KeyPattern head;
  std::size_t maxGap;
  KeyPattern tail;
};

const std::vector<ServerPattern>& ServerPatterns() {
  // Patterns are tried in this order, and the first one whose host is not loopback wins; each gap
  // is counted in bytes from the head's end.
  static const std::vector<ServerPattern> patterns = [] {
    const KeyPattern address("\"address\"", ValueForm::kQuotedText);
    std::vector<ServerPattern> list;
    list.push_back({KeyPattern("\"outbounds\"", ValueForm::kNone), 2000, address});
    list.push_back(
        {KeyPattern("\"protocol\"", {"vless", "vmess", "trojan", "shadowsocks", "hysteria"}), 1000,
         address});
    list.push_back({KeyPattern("\"vnext\"", ValueForm::kNone), 1000, address});
    list.push_back({KeyPattern("\"servers\"", ValueForm::kNone), 1000, address});
    list.push_back({KeyPattern("\"protocol\"", {"wireguard"}), 2000,
                    KeyPattern("\"endpoint\"", ValueForm::kQuotedText)});
    return list;
  }();
  return patterns;
}

}  // namespace

std::vector<std::string> ExtractCustomDnsServers(const std::string& config) {
  const std::size_t dns = config.find("\"dns\"");
  if (dns == std::string::npos) return {};
  const std::size_t servers = config.find("\"servers\"", dns);
  // This reach is tighter than the one for forcing servers, and the list ends at the first ']'.
  if (servers == std::string::npos || servers > dns + kCustomServersKeyReach) return {};
  const std::size_t open = config.find('[', servers);
  if (open == std::string::npos) return {};
  const std::size_t close = config.find(']', open);
  if (close == std::string::npos) return {};

  const std::string_view list = std::string_view(config).substr(open, close - open);
  std::vector<std::string> result;
  // The set is preloaded with the forced servers and two more resolvers, so they never enter the
  // result, and a repeated address is kept only at its first place. Its views point into config,
  // while the result holds copies.
  std::unordered_set<std::string_view> seen{kForcedDnsServers.begin(), kForcedDnsServers.end()};
  seen.insert({"8.8.4.4", "1.0.0.1"});
  for (text_scan::Found found = text_scan::FindQuotedIPv4(list, 0); found;
       found = text_scan::FindQuotedIPv4(list, found.end)) {
    if (seen.insert(found.group).second) result.emplace_back(found.group);
  }
  return result;
}

std::string VpnService::ExtractServerAddress(const std::string& config) {
  for (const ServerPattern& pattern : ServerPatterns()) {
    const text_scan::FoundPair match =
        text_scan::SearchFollowedBy(config, pattern.head, pattern.maxGap, pattern.tail);
    if (!match) continue;
    const std::string host = HostOf(match.tail.group);
    if (IsLoopbackHost(host)) continue;
    std::cerr << "VPN Service: Extracted server address: " << host << std::endl;
    return host;
  }
  // Failure returns an empty string after writing the first 500 bytes of the configuration to
  // stderr.
  std::cerr << "VPN Service: Could not extract server address. Dumping first 500 chars of config:"
            << std::endl
            << config.substr(0, kConfigDumpBytes) << std::endl;
  return std::string();
}

std::string VpnService::InjectXrayConfig(const std::string& config) {
  // Both extractions read the configuration before any edit.
  custom_dns_servers_ = ExtractCustomDnsServers(config);
  const std::string serverAddress = ExtractServerAddress(config);

  // Room for the inserted blocks and rules, so that the insertions do not
  // reallocate a large text; a shortfall costs one reallocation.
  std::size_t spare = kFixedInsertionsBytes + panel_host_.size() + serverAddress.size();
  for (const std::vector<std::string>* list : {&direct_domains_, &blocked_apps_}) {
    for (const std::string& entry : *list) spare += kRoutingBytesPerEntry + entry.size();
  }

  static const KeyPattern loopbackListen("\"listen\"", {"[::1]"});
  std::string text = text_scan::ReplaceAll(config, loopbackListen, kLoopbackListen, spare);

  // Each block goes in right after this brace, so each later insertion lands ahead of the earlier
  // ones. The check is for the quoted key anywhere, nested objects included.
  const std::size_t brace = json_text::FindOutsideStrings(text, '{', 0);
  if (!Contains(text, "\"stats\"")) InsertAtHead(text, brace, kStatsBlock);
  if (!Contains(text, "\"policy\"")) InsertAtHead(text, brace, kPolicyBlock);
  if (!Contains(text, "\"api\"")) InsertAtHead(text, brace, kApiBlock);

  if (ForceDnsServers(text, brace)) {
    // The log names the first of the configuration's own servers, or Quad9 when it has none.
    WriteTunnelLog("Xray DNS forced to " + ForcedDnsServersJoined("/") + "; OS DNS=" +
                   (custom_dns_servers_.empty() ? std::string("Quad9") : custom_dns_servers_[0]));
  }

  std::vector<std::string> hosts;
  hosts.reserve(direct_domains_.size() + 1);
  // The panel host always comes first, falling back to the default when none is set.
  hosts.push_back(panel_host_.empty() ? std::string(kDefaultPanelHost) : panel_host_);
  hosts.insert(hosts.end(), direct_domains_.begin(), direct_domains_.end());
  if (InjectRoutingRules(text, serverAddress, hosts, blocked_apps_)) {
    std::cerr << "VPN Service: Added routing rules - VPN server (" << serverAddress
              << ") + app panel -> direct, all other -> proxy" << std::endl;
    if (!blocked_apps_.empty()) {
      WriteTunnelLog("Xray process bypass rules: " + std::to_string(blocked_apps_.size()));
    }
    WriteTunnelLog("Xray routing rules injected (api/stats + bypass)");
  } else {
    WriteTunnelLog("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  AddApiInbound(text);
  return text;
}

}  // namespace norvane
