// VpnService's part in the tunnel's network: the physical gateway, server
// resolution, host and LAN bypass routes and the proxy-sharing firewall rule.
#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "engine/config/text_scan.h"
#include "engine/network/bypass_routes.h"
#include "engine/network/ip_tables.h"
#include "engine/network/network_changes.h"
#include "engine/network/proxy_sharing_firewall.h"
#include "engine/network/tunnel_interface.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"
#include "engine/vpn_service.h"
#include "platform/crt.h"
#include "platform/winsock.h"

namespace norvane {

namespace {

// Route and firewall commands may each take up to 15 s.
constexpr std::uint32_t kRouteTimeoutMs = 15000;
constexpr std::uint32_t kFirewallTimeoutMs = 15000;
constexpr std::size_t kIpconfigReadPiece = 256;

// The whole standard output of ipconfig; none when it cannot be started.
std::optional<std::string> IpconfigOutput() {
  // ipconfig's exit code is not looked at, so a started process that writes nothing gives an empty
  // string rather than none.
  std::FILE* pipe = platform::_popen("ipconfig", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char piece[kIpconfigReadPiece];
  // Reading stops when fread returns 0, and only the bytes actually read are appended.
  for (std::size_t read; (read = std::fread(piece, 1, sizeof piece, pipe)) > 0;) {
    output.append(piece, read);
  }
  platform::_pclose(pipe);
  return output;
}

// The host's IPv4 addresses in answer order; none when Winsock does not start
// or the name does not resolve.
std::vector<std::string> LookUpIpv4(const std::string& host) {
  std::vector<std::string> addresses;
  platform::WsaData wsaData;
  // Each lookup starts Winsock and cleans it up again, and cleanup runs only after a successful
  // start.
  if (platform::WSAStartup(platform::kWinsockVersion22, &wsaData) != 0) return addresses;
  platform::AddrInfo hints;
  hints.ai_family = platform::kAfInet;
  // Asking for stream sockets only keeps one answer per address for each socket type. Duplicates
  // can still come back, which DistinctIpv4Of drops.
  hints.ai_socktype = platform::kSockStream;
  platform::AddrInfo* results = nullptr;
  if (platform::getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0) {
    for (const platform::AddrInfo* result = results; result != nullptr; result = result->ai_next) {
      const auto* address = reinterpret_cast<const platform::SockaddrIn*>(result->ai_addr);
      addresses.push_back(DottedText(address->sin_addr.S_addr));
    }
  }
  // The answer list is freed only when getaddrinfo returned one.
  if (results != nullptr) platform::freeaddrinfo(results);
  platform::WSACleanup();
  return addresses;
}

// The host part of a direct domain: after "domain:" or "full:" when
// something follows, else the whole text unless it holds a ':' (another
// matcher, or an IPv6 literal).
std::string BypassHost(const std::string& text) {
  // Example: "full:example.com" gives "example.com". "domain:" with nothing after it falls through
  // and, holding a ':', gives empty. "geosite:cn" gives empty, and a bare "example.com" comes back
  // whole.
  for (const std::string prefix : {"domain:", "full:"}) {
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
      return text.substr(prefix.size());
    }
  }
  return text.find(':') == std::string::npos ? text : std::string();
}

std::vector<std::string> DistinctIpv4Of(const std::string& host) {
  // An IPv4 literal is returned as is, with no lookup.
  if (text_scan::IsIPv4Literal(host)) return {host};
  std::vector<std::string> distinct;
  for (const std::string& address : LookUpIpv4(host)) {
    // Repeats are dropped but the first-seen order is kept.
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) {
      distinct.push_back(address);
    }
  }
  return distinct;
}

}  // namespace

bool VpnService::IsAdapterPresent() {
  return IsTunAdapterPresent();
}

std::string VpnService::GetPhysicalGateway() {
  // The forwarding table's best physical default route comes first. ipconfig's text is parsed only
  // when no such route exists. Empty means neither gave a gateway.
  if (const std::optional<platform::MibIpForwardRow> best = FindBestPhysicalDefaultRoute()) {
    return DottedText(best->dwForwardNextHop);
  }
  const std::optional<std::string> output = IpconfigOutput();
  if (!output) return {};
  const std::string gateway = GatewayFromIpconfigText(*output);
  if (!gateway.empty()) WriteTunnelLog("diag: gateway from ipconfig fallback=" + gateway);
  return gateway;
}

std::string VpnService::ResolveServerIPv4(const std::string& host) {
  if (text_scan::IsIPv4Literal(host)) return host;
  const std::vector<std::string> addresses = LookUpIpv4(host);
  // Only the first answer is used, empty when none.
  return addresses.empty() ? std::string() : addresses.front();
}

std::string VpnService::BypassGateway() {
  // Once a gateway is found it is kept for the session and not re-read. An empty result is tried
  // again on the next call.
  if (physical_gateway_.empty()) physical_gateway_ = GetPhysicalGateway();
  return physical_gateway_;
}

void VpnService::AddHostBypassRoute(const std::string& text) {
  const std::string host = BypassHost(text);
  if (host.empty()) {
    if (!text.empty()) WriteTunnelLog("bypass: no host route possible for '" + text + "'");
    return;
  }
  const std::vector<std::string> addresses = DistinctIpv4Of(host);
  if (addresses.empty()) {
    WriteTunnelLog("bypass: could not resolve '" + host + "'");
    return;
  }
  const std::string gateway = BypassGateway();
  if (gateway.empty()) {
    WriteTunnelLog("bypass: no physical gateway, skipping routes for '" + host + "'");
    return;
  }
  for (const std::string& address : addresses) {
    // The server's own address and addresses already bypassed are skipped, so two entries that
    // resolve to one address add a single route.
    if (address == server_ip_ ||
        std::find(bypass_ips_.begin(), bypass_ips_.end(), address) != bypass_ips_.end()) {
      continue;
    }
    const std::vector<RecordedRoute> route = {HostRoute(address, gateway)};
    // The route is recorded before anything is changed. When the record is full, the address is
    // left alone entirely.
    if (!RecordRoutesInPlace(route, false)) continue;
    // "route DELETE" with no mask removes every route to this address. That is why
    // RecordRoutesInPlace was told to record routes of every mask as displaced.
    RunHiddenCommand("route DELETE " + address, kRouteTimeoutMs, false);
    WriteTunnelLog("bypass: " + host + " -> " + address);
    RunHiddenCommand(HostRouteCommand(address, gateway), kRouteTimeoutMs, true);
    // If the add did not take, the route is taken back out of the record so that undo does not
    // delete a route the machine had.
    ConfirmAddedRoutes(route);
    bypass_ips_.push_back(address);
  }
}

void VpnService::AddLanBypassRoutes() {
  if (bypass_subnets_.empty()) return;
  const std::string gateway = BypassGateway();
  if (gateway.empty()) return;
  for (const std::string& entry : bypass_subnets_) {
    const LanBypassSubnet subnet = ParseLanBypassSubnet(entry);
    if (subnet.verdict == LanBypassSubnet::Verdict::kMalformed) {
      std::cerr << "VPN Service: skipping malformed bypass subnet: " << entry << std::endl;
      continue;
    }
    if (subnet.verdict == LanBypassSubnet::Verdict::kNotIpv4) {
      std::cerr << "VPN Service: skipping non-IPv4 bypass subnet: " << entry << std::endl;
      continue;
    }
    if (const std::string conflict = LanBypassConflict(subnet.destination, subnet.mask);
        !conflict.empty()) {
      const std::string line = "bypass: LAN subnet '" + entry + "' left alone, " + conflict;
      ReportLine("VPN Service: " + line, line);
      continue;
    }
    // The interface index is 0 (whichever the gateway lies on) and the metric is 1, matching the
    // METRIC 1 of the command below.
    const std::vector<RecordedRoute> route = {{subnet.destination, subnet.mask, gateway, 0, 1}};
    // Here the delete names the mask, so only routes with that same mask are recorded as
    // displaced.
    if (!RecordRoutesInPlace(route, true)) continue;
    RunHiddenCommand("route DELETE " + subnet.destination + " MASK " + subnet.mask, kRouteTimeoutMs,
                     false);
    const std::string command =
        "route ADD " + subnet.destination + " MASK " + subnet.mask + " " + gateway + " METRIC 1";
    std::cerr << "VPN Service: Adding LAN bypass route: " << command << std::endl;
    RunHiddenCommand(command, kRouteTimeoutMs, true);
    ConfirmAddedRoutes(route);
  }
}

bool VpnService::RecordRoutesInPlace(const std::vector<RecordedRoute>& routes, bool sameMaskOnly) {
  // The work is done on a copy, so a refused record leaves network_changes_ and the file exactly
  // as they were.
  NetworkChanges record = network_changes_;
  for (const RecordedRoute& route : routes) {
    for (const RecordedRoute& found :
         RoutesTo(route.destination, sameMaskOnly ? route.mask : std::string())) {
      // A known route with interface index 0 matches a found route on any interface.
      const auto same = [&](const RecordedRoute& known) {
        return known.destination == found.destination && known.mask == found.mask &&
               known.gateway == found.gateway &&
               (known.if_index == 0 || known.if_index == found.if_index);
      };
      // The session's own routes are deleted, not put back.
      if (std::none_of(record.added.begin(), record.added.end(), same) &&
          std::none_of(record.displaced.begin(), record.displaced.end(), same)) {
        record.displaced.push_back(found);
      }
    }
    if (std::find(record.added.begin(), record.added.end(), route) == record.added.end()) {
      record.added.push_back(route);
    }
  }
  // The bound is checked after merging. Example: 1024 added routes plus one more gives 1025, and
  // the whole call is refused.
  if (record.added.size() > kMaxRecordedRoutes || record.displaced.size() > kMaxRecordedRoutes) {
    // routes.front() needs at least one route, and both callers pass exactly one.
    WriteTunnelLog("bypass: no route to " + routes.front().destination +
                   ": the network changes record is full");
    return false;
  }
  network_changes_ = std::move(record);
  SaveNetworkChanges(network_changes_);
  // True once the in-memory record holds the routes, whatever the save returned.
  return true;
}

void VpnService::ConfirmAddedRoutes(const std::vector<RecordedRoute>& routes) {
  const std::size_t before = network_changes_.added.size();
  // Only routes from this call that the table does not hold are dropped. Other added entries stay
  // even if they are absent.
  std::erase_if(network_changes_.added, [&](const RecordedRoute& added) {
    return std::find(routes.begin(), routes.end(), added) != routes.end() && !HasRoute(added);
  });
  if (network_changes_.added.size() != before) SaveNetworkChanges(network_changes_);
}

void VpnService::UndoNetworkChanges() {
  // An empty record returns without touching the file.
  if (network_changes_.Empty()) return;
  // What could not be undone stays on disk for the next recovery.
  SaveNetworkChanges(norvane::UndoNetworkChanges(network_changes_));
  // The in-memory record is cleared once the leftovers are saved. An empty remainder deletes the
  // file.
  network_changes_ = NetworkChanges{};
}

void VpnService::OpenProxySharingFirewall() {
  if (share_proxy_ports_.empty()) return;
  // The flag is saved before the rule is deleted or added, so a crash at any later point leaves a
  // record that names the rule.
  network_changes_.firewall_rule = true;
  SaveNetworkChanges(network_changes_);
  // A rule of that name that no record names (an earlier build's) goes
  // first, so that one rule stands for the session.
  CloseProxySharingFirewall();
  std::string ports;
  for (const std::int32_t port : share_proxy_ports_) {
    // Example: ports {1080, 8080} give "1080,8080".
    ports += (ports.empty() ? "" : ",") + std::to_string(port);
  }
  WriteTunnelLog("proxy-share: opening firewall for ports " + ports);
  // Opens inbound TCP only, on the private and domain profiles, and only from the local subnet.
  RunHiddenCommand(std::string("netsh advfirewall firewall add rule name=\"") +
                       kProxySharingRuleName + "\" dir=in action=allow protocol=TCP localport=" +
                       ports + " profile=private,domain remoteip=LocalSubnet",
                   kFirewallTimeoutMs, true);
}

}  // namespace norvane
