/*
 * Derives text forms of the tunnel's fixed values: the forced DNS servers as a JSON array or a
 * separated list, and the statistics API's host:port. Compile-time checks pin Ipv4HostOrder's
 * results.
 */
#include "engine/tunnel_values.h"

namespace norvane {

static_assert(Ipv4HostOrder("1.2.3.4") == 0x01020304u);
static_assert(Ipv4HostOrder("1.2.3") == 0 && Ipv4HostOrder("1.2.3.256") == 0);

std::string ForcedDnsServersJson(std::string_view separator) {
  std::string json = "[";
  for (const std::string_view server : kForcedDnsServers) {
    // json holds "[" alone before the first item, so a size above 1 means a separator goes first.
    if (json.size() > 1) json += separator;
    json += "\"";
    json += server;
    json += "\"";
  }
  return json + "]";
}

std::string ForcedDnsServersJoined(std::string_view separator) {
  std::string joined;
  for (const std::string_view server : kForcedDnsServers) {
    if (!joined.empty()) joined += separator;
    joined += server;
  }
  return joined;
}

std::string StatsApiServer() {
  return std::string(kStatsApiHost) + ":" + std::to_string(kStatsApiPort);
}

}  // namespace norvane
