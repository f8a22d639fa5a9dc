/*
 * Renders the simulated network as the text that Windows commands print: route print, ipconfig and
 * a firewall rule listing, plus a plain adapter listing. Each view reads the Network through the
 * model's helpers, so CarriesRoutes and the Active*Routes functions decide what counts as up.
 * Shown metrics add the route's own metric to the interface's ipv4Metric. Text is built with LF
 * line ends, and WithCrLf converts finished text to CRLF.
 */
#include "platform/sim/network_views.h"

#include <algorithm>
#include <cstdio>

namespace platform::sim {

namespace {

constexpr char kRule[] =
    "===========================================================================\n";

// Formats into a 256-byte buffer; snprintf cuts longer output short rather than writing past the
// buffer.
std::string Printf(const char* format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

std::string InterfaceListText(const Network& network) {
  std::string text = std::string(kRule) + "Interface List\n";
  for (const Adapter& adapter : network.adapters) {
    // Only interfaces that carry routes are listed, so the list matches the route tables below it.
    if (!CarriesRoutes(adapter)) continue;
    text +=
        Printf("%3u...........................%s\n", adapter.ifIndex, adapter.description.c_str());
  }
  return text + kRule;
}

std::string Ipv4TableText(Network& network) {
  std::vector<Ipv4Route> routes = ActiveIpv4Routes(network);
  // stable_sort on destination alone keeps routes to one destination in the order they were
  // stored.
  std::stable_sort(routes.begin(), routes.end(), [](const Ipv4Route& a, const Ipv4Route& b) {
    return a.destination < b.destination;
  });
  std::string text =
      std::string("\nIPv4 Route Table\n") + kRule +
      "Active Routes:\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\n";
  for (const Ipv4Route& route : routes) {
    // ActiveIpv4Routes keeps only routes whose adapter exists, so this lookup finds one.
    const Adapter& adapter = *FindAdapterByIndex(network, route.ifIndex);
    const std::string gateway = route.nextHop == 0 ? "On-link" : FormatIpv4(route.nextHop);
    text += Printf("%17s%17s%17s%17s%7u\n", FormatIpv4(route.destination).c_str(),
                   FormatIpv4(route.mask).c_str(), gateway.c_str(),
                   FormatIpv4(InterfaceAddressFor(adapter, route.destination)).c_str(),
                   route.metric + adapter.ipv4Metric);
  }
  return text + kRule + "Persistent Routes:\n  None\n";
}

std::string Ipv6TableText(Network& network) {
  std::string text = std::string("\nIPv6 Route Table\n") + kRule +
                     "Active Routes:\n"
                     " If Metric Network Destination      Gateway\n";
  for (const Ipv6Route& route : ActiveIpv6Routes(network)) {
    const std::string destination =
        FormatIpv6(route.destination) + "/" + std::to_string(route.prefixLength);
    const bool onLink = route.nextHop == Ipv6Address{};
    text += Printf("%3u%7u %-24s %s\n", route.ifIndex,
                   route.metric + FindAdapterByIndex(network, route.ifIndex)->ipv4Metric,
                   destination.c_str(), onLink ? "On-link" : FormatIpv6(route.nextHop).c_str());
  }
  return text + kRule + "Persistent Routes:\n  None\n";
}

// Only Ethernet and wireless types have a name here; every other type prints "Unknown adapter".
const char* AdapterKind(std::uint32_t ifType) {
  if (ifType == kEthernetType) return "Ethernet adapter";
  if (ifType == kWirelessType) return "Wireless LAN adapter";
  return "Unknown adapter";
}

std::string IpconfigLine(const char* label, const std::string& value) {
  return std::string("   ") + label + " : " + value + "\n";
}

// Default gateways of the interface: IPv6 ones first, each further one on a
// line of its own under the first.
std::string GatewayLines(Network& network, const Adapter& adapter) {
  std::vector<std::string> gateways;
  for (const Ipv6Route& route : ActiveIpv6Routes(network)) {
    // A default route is prefix length 0 for IPv6, and mask 0 with a real next hop for IPv4; IPv6
    // gateways carry a %ifIndex zone suffix.
    if (route.ifIndex == adapter.ifIndex && route.prefixLength == 0) {
      gateways.push_back(FormatIpv6(route.nextHop) + "%" + std::to_string(adapter.ifIndex));
    }
  }
  for (const Ipv4Route& route : ActiveIpv4Routes(network)) {
    if (route.ifIndex == adapter.ifIndex && route.mask == 0 && route.nextHop != 0) {
      gateways.push_back(FormatIpv4(route.nextHop));
    }
  }
  std::string text = IpconfigLine("Default Gateway . . . . . . . . .",
                                  gateways.empty() ? std::string() : gateways.front());
  for (std::size_t i = 1; i < gateways.size(); ++i) {
    // The indent of 39 is three spaces plus the 33-character label plus " : ", so further gateways
    // line up under the first value.
    text += std::string(39, ' ') + gateways[i] + "\n";
  }
  return text;
}

std::string IpconfigAdapterText(Network& network, const Adapter& adapter) {
  std::string text =
      std::string(AdapterKind(adapter.ifType)) + " " + adapter.friendlyName + ":\n\n";
  // A disconnected adapter shows only its media state and suffix, with no addresses or gateways.
  if (!adapter.connected) {
    return text + IpconfigLine("Media State . . . . . . . . . . .", "Media disconnected") +
           IpconfigLine("Connection-specific DNS Suffix  .", "") + "\n";
  }
  text += IpconfigLine("Connection-specific DNS Suffix  .", "");
  for (const Ipv4Unicast& unicast : adapter.ipv4Addresses) {
    text += IpconfigLine("IPv4 Address. . . . . . . . . . .", FormatIpv4(unicast.address));
    text += IpconfigLine("Subnet Mask . . . . . . . . . . .",
                         FormatIpv4(MaskOfPrefix(unicast.prefixLength)));
  }
  return text + GatewayLines(network, adapter) + "\n";
}

template <class Address, class Format>
std::string Joined(const std::vector<Address>& addresses, Format format) {
  std::string text;
  // Joins the formatted items with commas; an empty list gives "-", which DnsServersText tests
  // for.
  for (const Address& address : addresses) text += (text.empty() ? "" : ", ") + format(address);
  return text.empty() ? "-" : text;
}

std::string UnicastText(const Ipv4Unicast& unicast) {
  return FormatIpv4(unicast.address) + "/" + std::to_string(unicast.prefixLength);
}

const char* TypeName(std::uint32_t ifType) {
  switch (ifType) {
    case kEthernetType:
      return "ethernet";
    case kLoopbackType:
      return "loopback";
    case kWintunType:
      return "wintun";
    case kWirelessType:
      return "wi-fi";
    default:
      return "other";
  }
}

}  // namespace

std::string RoutePrintText(Network& network) {
  return InterfaceListText(network) + Ipv4TableText(network) + Ipv6TableText(network);
}

std::string IpconfigText(Network& network) {
  std::string text = "\nWindows IP Configuration\n\n\n";
  for (const Adapter& adapter : network.adapters) {
    // Loopback and disabled adapters are skipped; disconnected ones still appear as media
    // disconnected.
    if (adapter.adminEnabled && adapter.ifType != kLoopbackType) {
      text += IpconfigAdapterText(network, adapter);
    }
  }
  return text;
}

std::string FirewallRuleText(const FirewallRule& rule) {
  const auto line = [](const char* label, const std::string& value) {
    return Printf("%-38s%s\n", label, value.c_str());
  };
  // Fields that FirewallRule does not hold are printed as fixed values.
  return "\n" + line("Rule Name:", rule.name) + std::string(70, '-') + "\n" +
         line("Enabled:", rule.enabled ? "Yes" : "No") + line("Direction:", rule.direction) +
         line("Profiles:", rule.profile) + line("Grouping:", "") + line("LocalIP:", "Any") +
         line("RemoteIP:", rule.remoteIp) + line("Protocol:", rule.protocol) +
         line("LocalPort:", rule.localPort) + line("RemotePort:", "Any") +
         line("Edge traversal:", "No") + line("Action:", rule.action);
}

std::string DnsServersText(const Adapter& adapter, bool ipv6) {
  const std::string servers = ipv6 ? Joined(Ipv6DnsServersInUse(adapter), FormatIpv6)
                                   : Joined(Ipv4DnsServersInUse(adapter), FormatIpv4);
  // The tag follows Ipv4DnsServersInUse and Ipv6DnsServersInUse: a non-empty static list means
  // static servers; otherwise the fallback list was used, announced for IPv6 and DHCP for IPv4.
  if (servers == "-") return servers;
  const bool configured = ipv6 ? !adapter.ipv6DnsServers.empty() : !adapter.ipv4DnsServers.empty();
  return servers + (configured ? " (static)" : ipv6 ? " (announced)" : " (dhcp)");
}

std::string AdapterListText(Network& network) {
  std::string text;
  for (const Adapter& adapter : network.adapters) {
    text += Printf("%s (if %u, luid 0x%llx, %s, %s)\n", adapter.friendlyName.c_str(),
                   adapter.ifIndex, static_cast<unsigned long long>(adapter.luid),
                   TypeName(adapter.ifType), adapter.adapterName.c_str());
    text += std::string("  state    ") + (adapter.adminEnabled ? "enabled" : "disabled") + ", " +
            (adapter.connected ? "connected" : "no media") +
            (CarriesRoutes(adapter) ? " (up)" : " (down)") + "\n";
    text += "  metric   " + std::to_string(adapter.ipv4Metric) +
            (adapter.automaticMetric ? " (automatic)" : "") + "\n";
    text += "  ipv4     " + Joined(adapter.ipv4Addresses, UnicastText) +
            (adapter.dhcpEnabled ? " (dhcp)" : "") + "\n";
    text += "  dns      " + DnsServersText(adapter, false);
    // IPv6 servers follow a semicolon only when some are in use.
    if (!Ipv6DnsServersInUse(adapter).empty()) text += "; " + DnsServersText(adapter, true);
    text += "\n";
    if (!adapter.deviceInstanceId.empty()) text += "  device   " + adapter.deviceInstanceId + "\n";
    // pid 0 means no process keeps the adapter.
    if (adapter.owner.pid != 0) text += "  kept by  " + FormatOwner(adapter.owner) + "\n";
  }
  return text;
}

std::string WithCrLf(const std::string& text) {
  std::string converted;
  for (const char c : text) {
    // Every LF becomes CRLF, whatever character comes before it.
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

}  // namespace platform::sim
