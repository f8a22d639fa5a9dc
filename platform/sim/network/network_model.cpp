// The rules by which the simulated network's tables change, as Windows
// applies them.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/iphlpapi.h"
#include "platform/sim/network.h"

namespace platform::sim {

namespace {

// Windows gives on-link routes this route metric, the loopback interface
// this interface metric.
constexpr std::uint32_t kOnLinkMetric = 256;
constexpr std::uint32_t kLoopbackMetric = 75;
// Destination and mask of the multicast range; OnLinkRoutesOf gives each interface that has an
// address one route to it and one to the limited broadcast address.
constexpr Ipv4Address kMulticast = 0xE0000000;
constexpr Ipv4Address kMulticastMask = 0xF0000000;
constexpr Ipv4Address kLimitedBroadcast = 0xFFFFFFFF;

// Windows' automatic metric table: the first row whose speed the link
// reaches.
struct MetricStep {
  std::uint64_t minimumSpeed;
  std::uint32_t metric;
};
// Ordered fastest first, so the loop in AutomaticMetric stops at the first threshold the speed
// meets: 1'000'000'000 fails 4'000'000'000 and stops at 500'000'000, giving 25.
constexpr MetricStep kMetricSteps[] = {
    {200'000'000'000, 5}, {80'000'000'000, 10}, {20'000'000'000, 15}, {4'000'000'000, 20},
    {500'000'000, 25},    {200'000'000, 30},    {80'000'000, 35},     {20'000'000, 40},
    {4'000'000, 45},      {500'000, 50},        {200'000, 55},
};
// Used for any speed below 200'000, including zero.
constexpr std::uint32_t kSlowestMetric = 60;

// std::equal with both ranges also compares lengths, so "Ethernet" and "Ethernet 2" differ; the
// cast to unsigned char keeps tolower defined for bytes above 127.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Loopback interfaces get 75 whatever their speed; all others are looked up in the speed table.
std::uint32_t AutomaticMetricOf(const Adapter& adapter) {
  return adapter.ifType == kLoopbackType ? kLoopbackMetric : AutomaticMetric(adapter.linkSpeed);
}

// nextHop 0 marks the route on-link, which the route print view shows as "On-link".
Ipv4Route OnLinkRoute(Ipv4Address destination, Ipv4Address mask, std::uint32_t ifIndex) {
  return Ipv4Route{destination, mask, 0, ifIndex, kOnLinkMetric, kProtocolLocal};
}

// The on-link routes the interface's addresses bring.
std::vector<Ipv4Route> OnLinkRoutesOf(const Adapter& adapter) {
  std::vector<Ipv4Route> routes;
  for (const Ipv4Unicast& unicast : adapter.ipv4Addresses) {
    const Ipv4Address mask = MaskOfPrefix(unicast.prefixLength);
    if (unicast.prefixLength < 32) {
      routes.push_back(OnLinkRoute(unicast.address & mask, mask, adapter.ifIndex));
    }
    routes.push_back(OnLinkRoute(unicast.address, 0xFFFFFFFF, adapter.ifIndex));
    if (unicast.prefixLength < 31) {
      routes.push_back(OnLinkRoute(unicast.address | ~mask, 0xFFFFFFFF, adapter.ifIndex));
    }
  }
  // Multicast and limited broadcast routes come once per interface, not once per address.
  if (!adapter.ipv4Addresses.empty()) {
    routes.push_back(OnLinkRoute(kMulticast, kMulticastMask, adapter.ifIndex));
    routes.push_back(OnLinkRoute(kLimitedBroadcast, 0xFFFFFFFF, adapter.ifIndex));
  }
  return routes;
}

// Identity ignores metric and protocol, so a route that differs only in metric counts as a
// duplicate in AddIpv4Route and in the on-link bookkeeping.
bool SameRoute(const Ipv4Route& a, const Ipv4Route& b) {
  return a.destination == b.destination && a.mask == b.mask && a.nextHop == b.nextHop &&
         a.ifIndex == b.ifIndex;
}

bool Contains(const std::vector<Ipv4Route>& routes, const Ipv4Route& route) {
  return std::any_of(routes.begin(), routes.end(),
                     [&](const Ipv4Route& other) { return SameRoute(other, route); });
}

// One past the highest index in use, and never below 2 because highest starts at 1; with indexes 1
// and 12 present it returns 13, and gaps left by removed adapters are not reused.
std::uint32_t NextFreeIndex(const Network& network) {
  std::uint32_t highest = 1;
  for (const Adapter& adapter : network.adapters) highest = std::max(highest, adapter.ifIndex);
  return highest + 1;
}

bool IndexTaken(const Network& network, std::uint32_t ifIndex) {
  return std::any_of(network.adapters.begin(), network.adapters.end(),
                     [&](const Adapter& adapter) { return adapter.ifIndex == ifIndex; });
}

// NET_LUID: the interface type in bits 48-63, a per-type index in bits
// 24-47.
std::uint64_t NextFreeLuid(const Network& network, std::uint32_t ifType) {
  // Tries per-type indexes from 0 upward; each existing adapter blocks at most one candidate, so
  // with n adapters a free LUID turns up within n+1 tries.
  for (std::uint64_t netLuidIndex = 0;; ++netLuidIndex) {
    const std::uint64_t luid = (static_cast<std::uint64_t>(ifType) << 48) | (netLuidIndex << 24);
    if (std::none_of(network.adapters.begin(), network.adapters.end(),
                     [&](const Adapter& adapter) { return adapter.luid == luid; })) {
      return luid;
    }
  }
}

// A GUID text for an adapter added without one, unique by its LUID.
std::string GuidTextOf(std::uint64_t luid) {
  // Only the LUID bits from 24 upward are printed, as 12 hex digits, so distinct LUIDs from
  // NextFreeLuid give distinct texts.
  char text[40];
  std::snprintf(text, sizeof text, "{4E4F5256-0000-4000-8000-%012llX}",
                static_cast<unsigned long long>(luid >> 24));
  return text;
}

}  // namespace

std::uint32_t AutomaticMetric(std::uint64_t linkSpeed) {
  for (const MetricStep& step : kMetricSteps) {
    // The >= means a speed exactly on a threshold takes that row: 200'000'000 gives 30.
    if (linkSpeed >= step.minimumSpeed) return step.metric;
  }
  return kSlowestMetric;
}

// The pointer aims into network.adapters and lasts only until that vector grows or loses an
// element, as AddAdapter and RemoveAdapter do.
Adapter* FindAdapterByLuid(Network& network, std::uint64_t luid) {
  for (Adapter& adapter : network.adapters) {
    if (adapter.luid == luid) return &adapter;
  }
  return nullptr;
}

Adapter* FindAdapterByIndex(Network& network, std::uint32_t ifIndex) {
  for (Adapter& adapter : network.adapters) {
    if (adapter.ifIndex == ifIndex) return &adapter;
  }
  return nullptr;
}

Adapter* FindAdapterByName(Network& network, std::string_view friendlyName) {
  for (Adapter& adapter : network.adapters) {
    // Names match without regard to case, and the first match in adapter order wins.
    if (SameIgnoringCase(adapter.friendlyName, friendlyName)) return &adapter;
  }
  return nullptr;
}

bool CarriesRoutes(const Adapter& adapter) {
  // An interface takes part in routing only while it is both enabled and has media; routes of
  // other interfaces stay stored but are hidden by ActiveIpv4Routes and ActiveIpv6Routes.
  return adapter.adminEnabled && adapter.connected;
}

std::vector<Ipv4Address> Ipv4DnsServersInUse(const Adapter& adapter) {
  // Static servers win. With none set, a DHCP adapter falls back to the servers its lease gave,
  // while a non-DHCP adapter returns its empty static list.
  if (!adapter.ipv4DnsServers.empty() || !adapter.dhcpEnabled) return adapter.ipv4DnsServers;
  return adapter.dhcpIpv4DnsServers;
}

std::vector<Ipv6Address> Ipv6DnsServersInUse(const Adapter& adapter) {
  // IPv6 has no DHCP check: static servers win, otherwise the announced ones are used.
  return adapter.ipv6DnsServers.empty() ? adapter.announcedIpv6DnsServers : adapter.ipv6DnsServers;
}

// Index, LUID and name are settled first, then the adapter is stored without addresses and each
// address is added through AddIpv4Address, so on-link routes are made just as for a later add. The
// returned index differs from the requested one when that was 0 or taken.
std::uint32_t AddAdapter(Network& network, Adapter adapter) {
  if (adapter.ifIndex == 0 || IndexTaken(network, adapter.ifIndex)) {
    adapter.ifIndex = NextFreeIndex(network);
  }
  if (adapter.luid == 0) adapter.luid = NextFreeLuid(network, adapter.ifType);
  if (adapter.adapterName.empty()) adapter.adapterName = GuidTextOf(adapter.luid);
  // With automatic metric on, any ipv4Metric passed in is overwritten.
  if (adapter.automaticMetric) adapter.ipv4Metric = AutomaticMetricOf(adapter);
  std::vector<Ipv4Unicast> addresses = std::move(adapter.ipv4Addresses);
  // A moved-from vector is valid but unspecified; clear makes sure the adapter is stored with no
  // addresses.
  adapter.ipv4Addresses.clear();
  const std::uint32_t ifIndex = adapter.ifIndex;
  network.adapters.push_back(std::move(adapter));
  // Addresses given twice are skipped by AddIpv4Address.
  for (const Ipv4Unicast& unicast : addresses) AddIpv4Address(network, ifIndex, unicast);
  return ifIndex;
}

std::uint32_t AddWintunAdapter(Network& network, std::string friendlyName, std::string adapterGuid,
                               std::string description, std::string deviceInstanceId,
                               const Owner& owner) {
  // Wintun reports a 100 Gbps link.
  constexpr std::uint64_t kWintunLinkSpeed = 100'000'000'000;
  Adapter adapter;
  adapter.adapterName = std::move(adapterGuid);
  adapter.friendlyName = std::move(friendlyName);
  adapter.description = std::move(description);
  adapter.ifType = kWintunType;
  // Without media it carries no routes until SetAdapterConnected marks it connected.
  adapter.connected = false;
  adapter.linkSpeed = kWintunLinkSpeed;
  adapter.deviceInstanceId = std::move(deviceInstanceId);
  adapter.owner = owner;
  return AddAdapter(network, std::move(adapter));
}

bool RemoveAdapter(Network& network, std::uint64_t luid) {
  const Adapter* adapter = FindAdapterByLuid(network, luid);
  if (adapter == nullptr) return false;
  // The index is read before the adapter is erased; routes of the interface in both families are
  // removed with it.
  const std::uint32_t ifIndex = adapter->ifIndex;
  std::erase_if(network.ipv4Routes,
                [&](const Ipv4Route& route) { return route.ifIndex == ifIndex; });
  std::erase_if(network.ipv6Routes,
                [&](const Ipv6Route& route) { return route.ifIndex == ifIndex; });
  std::erase_if(network.adapters, [&](const Adapter& other) { return other.luid == luid; });
  return true;
}

bool SetAdapterConnected(Network& network, std::uint64_t luid, bool connected) {
  Adapter* adapter = FindAdapterByLuid(network, luid);
  if (adapter == nullptr) return false;
  // Only the flag changes: the interface's routes stay stored and reappear in ActiveIpv4Routes
  // once it is connected again.
  adapter->connected = connected;
  return true;
}

void AddIpv4Address(Network& network, std::uint32_t ifIndex, const Ipv4Unicast& unicast) {
  Adapter* adapter = FindAdapterByIndex(network, ifIndex);
  // An unknown index or an address already present is ignored without any error.
  if (adapter == nullptr) return;
  const bool present =
      std::any_of(adapter->ipv4Addresses.begin(), adapter->ipv4Addresses.end(),
                  [&](const Ipv4Unicast& other) { return other.address == unicast.address; });
  if (present) return;
  adapter->ipv4Addresses.push_back(unicast);
  // All on-link routes of the interface are recomputed and only the missing ones appended, so
  // shared routes such as multicast stay single.
  for (const Ipv4Route& route : OnLinkRoutesOf(*adapter)) {
    if (!Contains(network.ipv4Routes, route)) network.ipv4Routes.push_back(route);
  }
}

bool RemoveIpv4Address(Network& network, std::uint32_t ifIndex, Ipv4Address address) {
  Adapter* adapter = FindAdapterByIndex(network, ifIndex);
  if (adapter == nullptr) return false;
  const std::vector<Ipv4Route> before = OnLinkRoutesOf(*adapter);
  const std::size_t removed =
      std::erase_if(adapter->ipv4Addresses,
                    [&](const Ipv4Unicast& unicast) { return unicast.address == address; });
  if (removed == 0) return false;
  // Routes another address of the interface still brings stay.
  const std::vector<Ipv4Route> after = OnLinkRoutesOf(*adapter);
  std::erase_if(network.ipv4Routes, [&](const Ipv4Route& route) {
    return route.protocol == kProtocolLocal && Contains(before, route) && !Contains(after, route);
  });
  return true;
}

bool SetInterfaceMetric(Network& network, std::uint32_t ifIndex,
                        std::optional<std::uint32_t> metric) {
  Adapter* adapter = FindAdapterByIndex(network, ifIndex);
  if (adapter == nullptr) return false;
  // An empty value returns the interface to automatic metric and recomputes it at once from its
  // type and link speed.
  adapter->automaticMetric = !metric.has_value();
  adapter->ipv4Metric = metric ? *metric : AutomaticMetricOf(*adapter);
  return true;
}

Adapter* InterfaceForGateway(Network& network, Ipv4Address gateway) {
  for (Adapter& adapter : network.adapters) {
    if (!CarriesRoutes(adapter)) continue;
    for (const Ipv4Unicast& unicast : adapter.ipv4Addresses) {
      const Ipv4Address mask = MaskOfPrefix(unicast.prefixLength);
      if ((unicast.address & mask) == (gateway & mask)) return &adapter;
    }
  }
  return nullptr;
}

// Picks the first address whose subnet holds the destination, else the first address, else 0 for
// an interface without addresses.
Ipv4Address InterfaceAddressFor(const Adapter& adapter, Ipv4Address destination) {
  for (const Ipv4Unicast& unicast : adapter.ipv4Addresses) {
    const Ipv4Address mask = MaskOfPrefix(unicast.prefixLength);
    if ((unicast.address & mask) == (destination & mask)) return unicast.address;
  }
  return adapter.ipv4Addresses.empty() ? 0 : adapter.ipv4Addresses.front().address;
}

std::uint32_t AddIpv4Route(Network& network, const Ipv4Route& route) {
  if (!PrefixOfMask(route.mask) || (route.destination & ~route.mask) != 0) {
    return platform::kErrorInvalidParameter;
  }
  // The interface must exist but need not be up; a route on a down interface is stored and only
  // hidden.
  if (FindAdapterByIndex(network, route.ifIndex) == nullptr) return platform::kErrorNotFound;
  if (Contains(network.ipv4Routes, route)) return platform::kErrorObjectAlreadyExists;
  network.ipv4Routes.push_back(route);
  return 0;
}

std::size_t RemoveIpv4RoutesTo(Network& network, Ipv4Address destination) {
  // Removes every route to this destination whatever its mask, interface or protocol, and returns
  // how many were removed.
  return std::erase_if(network.ipv4Routes,
                       [&](const Ipv4Route& route) { return route.destination == destination; });
}

std::vector<Ipv4Route> ActiveIpv4Routes(Network& network) {
  std::vector<Ipv4Route> active;
  for (const Ipv4Route& route : network.ipv4Routes) {
    const Adapter* adapter = FindAdapterByIndex(network, route.ifIndex);
    if (adapter != nullptr && CarriesRoutes(*adapter)) active.push_back(route);
  }
  return active;
}

std::vector<Ipv6Route> ActiveIpv6Routes(Network& network) {
  std::vector<Ipv6Route> active;
  for (const Ipv6Route& route : network.ipv6Routes) {
    const Adapter* adapter = FindAdapterByIndex(network, route.ifIndex);
    if (adapter != nullptr && CarriesRoutes(*adapter)) active.push_back(route);
  }
  return active;
}

bool Network::SweepDeadOwners() {
  // Dead owners are collected first and removed after the loop, because RemoveAdapter erases from
  // adapters and would break the range loop. A dead session only clears the session and the media.
  // pid 0 means no owner or session. Returns whether anything changed.
  std::vector<std::uint64_t> orphaned;
  bool disconnected = false;
  for (Adapter& adapter : adapters) {
    if (adapter.owner.pid != 0 && !IsAlive(adapter.owner)) orphaned.push_back(adapter.luid);
    if (adapter.session.pid != 0 && !IsAlive(adapter.session)) {
      adapter.session = Owner{};
      adapter.connected = false;
      disconnected = true;
    }
  }
  for (const std::uint64_t luid : orphaned) RemoveAdapter(*this, luid);
  return !orphaned.empty() || disconnected;
}

void SetHostAddresses(NameTable& names, std::string_view name, std::vector<Ipv4Address> addresses,
                      std::vector<IpAddress> servers) {
  // Any entry for the name, compared without regard to case, is replaced; an empty address list
  // only deletes it.
  std::erase_if(names.hosts,
                [&](const HostEntry& entry) { return SameIgnoringCase(entry.name, name); });
  if (!addresses.empty()) {
    names.hosts.push_back(HostEntry{std::string(name), std::move(addresses), std::move(servers)});
  }
}

const HostEntry* FindHost(const NameTable& names, std::string_view name) {
  for (const HostEntry& host : names.hosts) {
    if (SameIgnoringCase(host.name, name)) return &host;
  }
  return nullptr;
}

bool SeedHomeNetwork() {
  constexpr Ipv4Address kLoopback = 0x7F000001;
  constexpr Ipv4Address kHomeAddress = 0xC0A80117;  // 192.168.1.23
  constexpr Ipv4Address kHomeRouter = 0xC0A80101;   // 192.168.1.1
  // Runs as one transaction and does nothing when any adapter exists, so repeated calls seed only
  // once; a call that does nothing still returns true.
  const std::uint32_t result = Transact([&](Transaction& transaction) {
    Network& network = transaction.Get<Network>();
    if (!network.adapters.empty()) return 0u;

    Adapter loopback;
    loopback.adapterName = "{D4A9E1F3-6B2C-11EB-9F3A-806E6F6E6963}";
    loopback.friendlyName = "Loopback Pseudo-Interface 1";
    loopback.description = "Software Loopback Interface 1";
    loopback.ifType = kLoopbackType;
    loopback.ifIndex = 1;
    // The loopback metric stays 75 whatever this speed is.
    loopback.linkSpeed = 1'073'741'824;
    loopback.ipv4Addresses = {{kLoopback, 8}};
    AddAdapter(network, std::move(loopback));

    Adapter ethernet;
    ethernet.adapterName = "{8E3B6C14-2F7A-4D91-B5C0-3A7D9E1F2C48}";
    ethernet.friendlyName = "Ethernet";
    ethernet.description = "Intel(R) Ethernet Connection (7) I219-V";
    ethernet.ifIndex = 12;
    ethernet.dhcpEnabled = true;
    ethernet.ipv4Addresses = {{kHomeAddress, 24}};
    ethernet.dhcpIpv4DnsServers = {kHomeRouter};
    ethernet.deviceInstanceId = "PCI\\VEN_8086&DEV_15BC&SUBSYS_00008086&REV_10\\3&11583659&0&FE";
    const std::uint32_t ifIndex = AddAdapter(network, std::move(ethernet));
    // A default route through the router with protocol kProtocolNetmgmt, which RemoveIpv4Address
    // never removes.
    network.ipv4Routes.push_back(Ipv4Route{0, 0, kHomeRouter, ifIndex, 0, kProtocolNetmgmt});
    return 0u;
  });
  return result == 0;
}

}  // namespace platform::sim
