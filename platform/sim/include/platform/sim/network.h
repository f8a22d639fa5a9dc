// The simulated machine's network: adapters with their IPv4 configuration,
// the IPv4 and IPv6 forwarding tables, Windows Firewall rules and the names
// that resolve. IP Helper, Winsock, route.exe, netsh.exe and ipconfig.exe of
// the sim all read and change these documents, with Windows' rules:
// - an IPv4 address brings its on-link routes (subnet, host and broadcast,
//   and per interface 224.0.0.0/4 and 255.255.255.255), and takes them along
//   when it goes;
// - a route stores its own metric; readers report it plus the interface
//   metric;
// - an interface that is disabled or without media carries no routes (they
//   stay stored and come back with it); a removed adapter takes its routes
//   along;
// - an admin-disabled adapter is listed only when the caller asks for all
//   interfaces;
// - an adapter's DNS servers are those configured by hand (netsh's "set
//   dns ... static" and "add dns") and, while there are none, those its
//   DHCP lease offers (IPv4, while DHCP is on) or that the network announces
//   (IPv6, router advertisements and DHCPv6); GetInterfaceDnsSettings
//   reports those configured by hand as the interface's NameServer;
// - names resolve only through the DNS servers the machine would ask
//   (ResolveName).
// Fault rules reach the IP Helper and Winsock calls by these subjects:
// GetAdaptersAddresses, GetIpForwardTable2 and GetIpInterfaceEntry by family
// ("AF_INET", "AF_INET6", "AF_UNSPEC"), GetIpForwardTable by "AF_INET",
// GetBestRoute by the dotted destination, DeleteIpForwardEntry by
// "destination/mask via nexthop", DeleteUnicastIpAddressEntry by the
// address, SetIpInterfaceEntry and GetInterfaceDnsSettings by family,
// getaddrinfo by the name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sim/state.h"

namespace platform::sim {

// An IPv4 address in host byte order: 192.168.1.23 is 0xC0A80117.
using Ipv4Address = std::uint32_t;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

std::string FormatIpv4(Ipv4Address address);
// Dotted decimal, four parts of 0 to 255.
std::optional<Ipv4Address> ParseIpv4(std::string_view text);
std::string FormatIpv6(const Ipv6Address& address);
std::optional<Ipv6Address> ParseIpv6(std::string_view text);
// Either family, in its own form.
std::string FormatIp(const IpAddress& address);
std::optional<IpAddress> ParseIp(std::string_view text);
// A decimal number that is the whole text (metrics, prefix lengths and
// interface indexes in the tools' arguments).
std::optional<std::uint32_t> ParseDecimal(std::string_view text);
// The mask of a prefix length (0 to 32), and the prefix length of a mask
// (nullopt when its one bits are not contiguous).
Ipv4Address MaskOfPrefix(int prefixLength);
std::optional<int> PrefixOfMask(Ipv4Address mask);

struct Ipv4Unicast {
  Ipv4Address address = 0;
  std::uint8_t prefixLength = 0;
  bool operator==(const Ipv4Unicast&) const = default;
};

// Interface types and route protocols, with Windows' values.
inline constexpr std::uint32_t kEthernetType = 6;
inline constexpr std::uint32_t kLoopbackType = 24;
inline constexpr std::uint32_t kWintunType = 53;
inline constexpr std::uint32_t kWirelessType = 71;
inline constexpr std::uint32_t kProtocolLocal = 2;
inline constexpr std::uint32_t kProtocolNetmgmt = 3;

struct Adapter {
  // The adapter's GUID text, "{...}".
  std::string adapterName;
  // UTF-8.
  std::string friendlyName;
  std::string description;
  std::uint32_t ifType = kEthernetType;
  std::uint64_t luid = 0;
  std::uint32_t ifIndex = 0;
  // Administrative state (netsh interface set interface admin=...).
  bool adminEnabled = true;
  // Media state: a cable plugged in, a Wi-Fi network joined, a Wintun
  // session started. OperStatus is up when both this and adminEnabled are.
  bool connected = true;
  // Bits per second; gives the automatic interface metric.
  std::uint64_t linkSpeed = 1'000'000'000;
  bool dhcpEnabled = false;
  std::vector<Ipv4Unicast> ipv4Addresses;
  // DNS servers configured by hand, in the order they are asked.
  std::vector<Ipv4Address> ipv4DnsServers;
  std::vector<Ipv6Address> ipv6DnsServers;
  // DNS servers the DHCP lease offers, and those the IPv6 network
  // announces: in use while none is configured by hand.
  std::vector<Ipv4Address> dhcpIpv4DnsServers;
  std::vector<Ipv6Address> announcedIpv6DnsServers;
  // The IPv4 interface metric in effect: the one the link speed gives while
  // automaticMetric is set, else the one configured.
  std::uint32_t ipv4Metric = 0;
  bool automaticMetric = true;
  // The device behind the adapter ("SWD\Wintun\{...}"); empty for loopback.
  std::string deviceInstanceId;
  // The process that keeps the adapter in existence (a Wintun adapter goes
  // with the process that created it); pid 0 when the system keeps it.
  Owner owner;
  // The process whose Wintun session connects the adapter's media: the
  // media goes when that process ends. pid 0 without a session.
  Owner session;
  bool operator==(const Adapter&) const = default;
};

struct Ipv4Route {
  Ipv4Address destination = 0;
  Ipv4Address mask = 0;
  // 0 for an on-link route.
  Ipv4Address nextHop = 0;
  std::uint32_t ifIndex = 0;
  // The route's own metric, without the interface metric.
  std::uint32_t metric = 0;
  std::uint32_t protocol = kProtocolNetmgmt;
  bool operator==(const Ipv4Route&) const = default;
};

struct Ipv6Route {
  Ipv6Address destination{};
  std::uint8_t prefixLength = 0;
  Ipv6Address nextHop{};
  std::uint32_t ifIndex = 0;
  std::uint32_t metric = 0;
  bool operator==(const Ipv6Route&) const = default;
};

// The "network" document.
struct Network {
  static constexpr char kName[] = "network";
  static constexpr int kVersion = 3;
  std::vector<Adapter> adapters;
  std::vector<Ipv4Route> ipv4Routes;
  std::vector<Ipv6Route> ipv6Routes;
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  // Removes adapters whose keeping process has ended, with their routes,
  // and disconnects those whose session process has ended.
  bool SweepDeadOwners();
  bool operator==(const Network&) const = default;
};

// Windows' automatic IPv4 interface metric for a link speed.
std::uint32_t AutomaticMetric(std::uint64_t linkSpeed);

Adapter* FindAdapterByLuid(Network& network, std::uint64_t luid);
Adapter* FindAdapterByIndex(Network& network, std::uint32_t ifIndex);
// Friendly names compare ignoring ASCII letter case, as netsh compares them.
Adapter* FindAdapterByName(Network& network, std::string_view friendlyName);
// Up, media connected and listed: whether its routes are in effect.
bool CarriesRoutes(const Adapter& adapter);
// The DNS servers the adapter uses, as GetAdaptersAddresses lists them.
std::vector<Ipv4Address> Ipv4DnsServersInUse(const Adapter& adapter);
std::vector<Ipv6Address> Ipv6DnsServersInUse(const Adapter& adapter);

// A new adapter with the next free interface index and a LUID made of its
// type and index, as Windows composes NET_LUID; its metric is the automatic
// one. Returns the stored adapter's interface index.
std::uint32_t AddAdapter(Network& network, Adapter adapter);
// A Wintun adapter as WintunCreateAdapter leaves it: no media until a
// session starts, no address, kept by owner.
std::uint32_t AddWintunAdapter(Network& network, std::string friendlyName, std::string adapterGuid,
                               std::string description, std::string deviceInstanceId,
                               const Owner& owner);
// Removes the adapter and its routes; false when there is none.
bool RemoveAdapter(Network& network, std::uint64_t luid);
// Media state; false when there is no such adapter.
bool SetAdapterConnected(Network& network, std::uint64_t luid, bool connected);

// Addresses with their on-link routes.
void AddIpv4Address(Network& network, std::uint32_t ifIndex, const Ipv4Unicast& unicast);
bool RemoveIpv4Address(Network& network, std::uint32_t ifIndex, Ipv4Address address);
// Sets the interface metric; nullopt goes back to the automatic metric.
bool SetInterfaceMetric(Network& network, std::uint32_t ifIndex,
                        std::optional<std::uint32_t> metric);

// The interface whose IPv4 subnet holds the address (the first one among
// interfaces that carry routes), as Windows picks the interface of a
// gateway.
Adapter* InterfaceForGateway(Network& network, Ipv4Address gateway);

// The interface's own address that faces the destination (on its subnet,
// else its first address; 0 without any): what Windows shows as the next hop
// of an on-link route and as the route's interface address.
Ipv4Address InterfaceAddressFor(const Adapter& adapter, Ipv4Address destination);

// Stores a route, as CreateIpForwardEntry does: kErrorInvalidParameter
// (87) for a mask that is not contiguous or a destination with bits beyond
// it, kErrorNotFound (1168) without the interface, kErrorObjectAlreadyExists
// (5010) for a route with the same destination, mask, next hop and
// interface.
std::uint32_t AddIpv4Route(Network& network, const Ipv4Route& route);
// Removes every route to the destination, whatever its mask, next hop or
// interface; the number removed.
std::size_t RemoveIpv4RoutesTo(Network& network, Ipv4Address destination);

// The IPv4 routes in effect (on interfaces that carry routes), in stored
// order.
std::vector<Ipv4Route> ActiveIpv4Routes(Network& network);
std::vector<Ipv6Route> ActiveIpv6Routes(Network& network);

// A Windows Firewall rule as netsh advfirewall keeps it, each value in the
// form netsh shows it ("In", "Allow", "TCP", "Domain,Private",
// "LocalSubnet"). Several rules may carry one name.
struct FirewallRule {
  std::string name;
  std::string direction = "In";
  std::string action = "Allow";
  std::string protocol = "Any";
  std::string localPort = "Any";
  std::string remoteIp = "Any";
  std::string profile = "Domain,Private,Public";
  bool enabled = true;
  bool operator==(const FirewallRule&) const = default;
};

// The "firewall" document.
struct FirewallRules {
  static constexpr char kName[] = "firewall";
  static constexpr int kVersion = 1;
  std::vector<FirewallRule> rules;
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  bool operator==(const FirewallRules&) const = default;
};

// A host name, the IPv4 addresses it resolves to, in answer order, and the
// DNS servers that know it.
struct HostEntry {
  std::string name;
  std::vector<Ipv4Address> addresses;
  // Empty: every DNS server knows the name.
  std::vector<IpAddress> servers;
  bool operator==(const HostEntry&) const = default;
};

// The "names" document: what the DNS servers the machine may ask answer.
// Names compare ignoring ASCII letter case; "localhost" resolves without an
// entry.
struct NameTable {
  static constexpr char kName[] = "names";
  static constexpr int kVersion = 2;
  std::vector<HostEntry> hosts;
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  bool operator==(const NameTable&) const = default;
};

// Replaces the addresses a name resolves to and the servers that know it
// (none: every server); no addresses removes the name.
void SetHostAddresses(NameTable& names, std::string_view name, std::vector<Ipv4Address> addresses,
                      std::vector<IpAddress> servers = {});
const HostEntry* FindHost(const NameTable& names, std::string_view name);

// How the machine's DNS client resolves a name, as Windows documents it: the
// adapters that carry routes, lowest interface metric first, each asking its
// DNS servers in order (IPv4 before IPv6) over UDP through itself. A server
// that gets no answer (nothing serves DNS on the machine itself, so a
// loopback or unspecified server never answers; nor does one the machine's
// filters keep the query from, or that they cannot judge) makes the adapter
// ask its next one; a server that answers without the name ends that
// adapter's part; the first server that knows the name answers.
struct NameResolution {
  std::vector<Ipv4Address> addresses;
  // One line per server asked: "Ethernet 192.168.1.1: answers".
  std::vector<std::string> steps;
};
NameResolution ResolveName(std::string_view name);

// Seeds a plausible home machine when the machine has no network yet:
// loopback and one wired adapter "Ethernet" on DHCP with 192.168.1.23/24,
// gateway 192.168.1.1 and its default route, DNS 192.168.1.1 from its lease,
// automatic metric. Returns false when the network cannot be stored.
bool SeedHomeNetwork();

}  // namespace platform::sim
