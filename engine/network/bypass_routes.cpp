/*
 * Builds host-route commands and records, finds the lowest-metric IPv4 default route that is not
 * the tunnel's, picks a gateway out of ipconfig text, and checks LAN bypass subnets before they
 * get a route. The route search and the overlap check each read the forwarding table afresh. Both
 * take the tunnel interface index from GetTunInterfaceIndex, where 0 excludes no interface.
 */
#include "engine/network/bypass_routes.h"

#include <algorithm>
#include <bit>
#include <regex>
#include <stdexcept>

#include "engine/config/text_scan.h"
#include "engine/network/ip_tables.h"
#include "engine/network/tunnel_interface.h"

namespace norvane {

namespace {

constexpr std::uint32_t kUnusableMetric = 4294967295u;

// A default route whose next hop is neither unset nor the tunnel's gateway
// and that does not leave through the tunnel interface.
bool IsPhysicalDefaultRoute(const platform::MibIpForwardRow& row, std::uint32_t tunIndex) {
  // A next hop of 0 is an on-link default route. It and the tunnel's own gateway are passed over
  // by address, even when the tunnel index is 0.
  return IsDefaultRoute(row) && row.dwForwardNextHop != 0 &&
         row.dwForwardNextHop != Ipv4Value(kTunGateway) &&
         (tunIndex == 0 || row.dwForwardIfIndex != tunIndex);
}

}  // namespace

std::string HostRouteCommand(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

// Interface 0 makes Matches accept the route on any interface, and metric 1 is the METRIC 1 of
// HostRouteCommand.
RecordedRoute HostRoute(const std::string& address, const std::string& gateway) {
  return {address, "255.255.255.255", gateway, 0, 1};
}

std::optional<platform::MibIpForwardRow> FindBestPhysicalDefaultRoute() {
  const ForwardTable table = ForwardTable::Read();
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  std::optional<platform::MibIpForwardRow> best;
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    if (!IsPhysicalDefaultRoute(row, tunIndex) || row.dwForwardMetric1 == kUnusableMetric) continue;
    // Only a strictly lower metric replaces the best, so on equal metrics the earlier row of the
    // table stays.
    if (!best || row.dwForwardMetric1 < best->dwForwardMetric1) best = row;
  }
  return best;
}

std::string GetPhysicalUplinkFingerprint() {
  const std::optional<platform::MibIpForwardRow> best = FindBestPhysicalDefaultRoute();
  if (!best) return {};
  return DottedText(best->dwForwardNextHop) + "|" + std::to_string(best->dwForwardIfIndex);
}

std::string GatewayFromIpconfigText(const std::string& ipconfigOutput) {
  // The [^:]* lets the rest of the label run up to the colon. Because [\s]+ also spans line
  // breaks, an address on the line after the label is captured as well.
  static const std::regex gateway(
      R"(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  try {
    for (std::sregex_iterator match(ipconfigOutput.begin(), ipconfigOutput.end(), gateway), end;
         match != end; ++match) {
      const std::string address = (*match)[1].str();
      if (address != kTunGateway) return address;
    }
  } catch (const std::regex_error&) {
  }
  return {};
}

std::string PrefixLengthToMask(int prefixLength) {
  std::uint32_t mask = 0;
  if (prefixLength >= 32) {
    mask = 0xFFFFFFFFu;
  } else if (prefixLength > 0) {
    // Example: 24 gives ~((1 << 8) - 1) = 0xFFFFFF00. The shift stays below 32 because 32 and
    // above are handled before it, and 0 or below keeps all zeros.
    mask = ~((1u << (32 - prefixLength)) - 1);
  }
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

LanBypassSubnet ParseLanBypassSubnet(const std::string& entry) {
  // An entry without a slash is a single host with mask 255.255.255.255.
  LanBypassSubnet subnet{LanBypassSubnet::Verdict::kRoute, entry, "255.255.255.255"};
  const std::size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    subnet.destination = entry.substr(0, slash);
    try {
      // stoi throws invalid_argument or out_of_range, both logic_error, for text that is not a
      // number or lies beyond int. Trailing text after the digits, as in "24x", is read as 24.
      subnet.mask = PrefixLengthToMask(std::stoi(entry.substr(slash + 1)));
    } catch (const std::logic_error&) {
      subnet.verdict = LanBypassSubnet::Verdict::kMalformed;
      return subnet;
    }
  }
  // Only the destination is checked for IPv4 form, and a malformed prefix has already returned
  // before this point.
  if (!text_scan::IsIPv4Literal(subnet.destination))
    subnet.verdict = LanBypassSubnet::Verdict::kNotIpv4;
  return subnet;
}

std::string LanBypassConflict(const std::string& destination, const std::string& mask) {
  const std::uint32_t maskValue = Ipv4Value(mask);
  // Ipv4Value gives 0 both for prefix 0 and for text that is not a dotted mask, and either would
  // overlap every on-link route.
  if (maskValue == 0) return "it covers every address";
  const std::uint32_t network = Ipv4Value(destination) & maskValue;
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  const ForwardTable table = ForwardTable::Read();
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    // An on-link default route (a dial-up link's) is no subnet the machine
    // is attached to.
    if (row.dwForwardType != platform::kMibIpRouteTypeDirect || IsDefaultRoute(row) ||
        (tunIndex != 0 && row.dwForwardIfIndex == tunIndex)) {
      continue;
    }
    // Two prefixes overlap when they agree under the shorter of the masks.
    const std::uint32_t common = maskValue & row.dwForwardMask;
    if ((network & common) != (row.dwForwardDest & common)) continue;
    // popcount counts the set bits, which is the prefix length of a contiguous mask whatever the
    // byte order.
    return "it overlaps the on-link " + DottedText(row.dwForwardDest) + "/" +
           std::to_string(std::popcount(row.dwForwardMask)) + " of interface " +
           std::to_string(row.dwForwardIfIndex);
  }
  return {};
}

}  // namespace norvane
