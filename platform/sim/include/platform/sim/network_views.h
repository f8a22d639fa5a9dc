// The simulated network as Windows' tools print it, for the sim's route,
// ipconfig and netsh and for norvane-sim. Lines end with LF; the tools write
// them with CR LF, as Windows' console programs do.
#pragma once

#include <string>

#include "platform/sim/network.h"

namespace platform::sim {

// "route PRINT": the interface list and the active IPv4 and IPv6 routes.
std::string RoutePrintText(Network& network);
// "ipconfig" without arguments.
std::string IpconfigText(Network& network);
// One rule as "netsh advfirewall firewall show rule" prints it.
std::string FirewallRuleText(const FirewallRule& rule);
// Every adapter with its state, metric and addresses (norvane-sim).
std::string AdapterListText(Network& network);
// The adapter's DNS servers in use of one family and where they come from:
// "192.168.1.1 (dhcp)", "2001:db8::53 (static)", "-" for none.
std::string DnsServersText(const Adapter& adapter, bool ipv6);

// LF line ends as CR LF.
std::string WithCrLf(const std::string& text);

}  // namespace platform::sim
