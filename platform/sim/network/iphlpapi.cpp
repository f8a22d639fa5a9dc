// IP Helper on the simulated machine, over the "network" document.
#include "platform/iphlpapi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/detail/result_arena.h"
#include "platform/handle.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/text.h"

namespace platform {

namespace {

using sim::Adapter;
using sim::Ipv4Address;
using sim::Network;
using Arena = detail::ResultArena;
using detail::ListTail;

// The simulated network keeps IPv4 addresses in host order, while the Windows structures carry
// them in network order; values crossing that boundary go through this pair.
std::uint32_t NetworkOrder(Ipv4Address address) {
  return htonl(address);
}

Ipv4Address HostOrder(std::uint32_t address) {
  return ntohl(address);
}

// Builds the fault lookup key; any value other than the two address families, including kAfUnspec,
// reads as AF_UNSPEC.
std::string FamilyName(std::uint32_t family) {
  if (family == kAfInet) return "AF_INET";
  if (family == kAfInet6) return "AF_INET6";
  return "AF_UNSPEC";
}

// These are the three families that GetAdaptersAddresses and GetIpForwardTable2 accept; any other
// value is an invalid parameter.
bool IsFamily(std::uint32_t family) {
  return family == kAfUnspec || family == kAfInet || family == kAfInet6;
}

// The sockaddr is allocated in the same arena as the entry that points at it, so in the fill pass
// it lands inside the caller's buffer. The length stored alongside it is sizeof(SockaddrIn).
SocketAddress Ipv4SocketAddress(Arena& arena, Ipv4Address address) {
  auto* socketAddress = arena.New<SockaddrIn>();
  socketAddress->sin_addr.S_addr = NetworkOrder(address);
  return SocketAddress{reinterpret_cast<Sockaddr*>(socketAddress), sizeof(SockaddrIn)};
}

SocketAddress Ipv6SocketAddress(Arena& arena, const sim::Ipv6Address& address) {
  auto* socketAddress = arena.New<SockaddrIn6>();
  std::memcpy(socketAddress->sin6_addr.Byte, address.data(), address.size());
  return SocketAddress{reinterpret_cast<Sockaddr*>(socketAddress), sizeof(SockaddrIn6)};
}

// kAfUnspec asks for every family; any other value wants only the matching one.
bool Wants(std::uint32_t family, std::uint16_t addressFamily) {
  return family == kAfUnspec || family == addressFamily;
}

void AddAddressLists(Arena& arena, Network& network, const Adapter& adapter, std::uint32_t family,
                     std::uint32_t flags, IpAdapterAddresses* entry) {
  // Every IPv4 interface joins the all-hosts group.
  constexpr Ipv4Address kAllHosts = 0xE0000001;
  if (Wants(family, kAfInet)) {
    ListTail<IpAdapterUnicastAddress> unicast(&entry->FirstUnicastAddress);
    ListTail<IpAdapterPrefix> prefixes(&entry->FirstPrefix);
    for (const sim::Ipv4Unicast& address : adapter.ipv4Addresses) {
      if ((flags & kGaaFlagSkipUnicast) == 0) {
        IpAdapterUnicastAddress* added = unicast.Append(arena);
        added->Address = Ipv4SocketAddress(arena, address.address);
        added->OnLinkPrefixLength = address.prefixLength;
      }
      if ((flags & kGaaFlagIncludePrefix) != 0) {
        IpAdapterPrefix* prefix = prefixes.Append(arena);
        prefix->Address =
            Ipv4SocketAddress(arena, address.address & sim::MaskOfPrefix(address.prefixLength));
        prefix->PrefixLength = address.prefixLength;
      }
    }
    // The all-hosts group is listed once per adapter, and only when the adapter has at least one
    // IPv4 address.
    if ((flags & kGaaFlagSkipMulticast) == 0 && !adapter.ipv4Addresses.empty()) {
      ListTail<IpAdapterAddressEntry>(&entry->FirstMulticastAddress).Append(arena)->Address =
          Ipv4SocketAddress(arena, kAllHosts);
    }
  }

  // DNS servers of both families share one chain, IPv4 first. The lists come from
  // Ipv4DnsServersInUse and Ipv6DnsServersInUse rather than from the stored fields directly.
  ListTail<IpAdapterAddressEntry> dns(&entry->FirstDnsServerAddress);
  if ((flags & kGaaFlagSkipDnsServer) == 0) {
    if (Wants(family, kAfInet)) {
      for (Ipv4Address server : sim::Ipv4DnsServersInUse(adapter)) {
        dns.Append(arena)->Address = Ipv4SocketAddress(arena, server);
      }
    }
    if (Wants(family, kAfInet6)) {
      for (const sim::Ipv6Address& server : sim::Ipv6DnsServersInUse(adapter)) {
        dns.Append(arena)->Address = Ipv6SocketAddress(arena, server);
      }
    }
  }

  // Gateways are opt-in: without kGaaFlagIncludeGateways the gateway chain is not touched.
  if ((flags & kGaaFlagIncludeGateways) == 0) return;
  ListTail<IpAdapterAddressEntry> gateways(&entry->FirstGatewayAddress);
  if (Wants(family, kAfInet)) {
    for (const sim::Ipv4Route& route : sim::ActiveIpv4Routes(network)) {
      // A gateway is a default route (mask 0) on this interface with a real next hop; an on-link
      // default route with next hop 0 is skipped.
      if (route.ifIndex == adapter.ifIndex && route.mask == 0 && route.nextHop != 0) {
        gateways.Append(arena)->Address = Ipv4SocketAddress(arena, route.nextHop);
      }
    }
  }
  if (Wants(family, kAfInet6)) {
    for (const sim::Ipv6Route& route : sim::ActiveIpv6Routes(network)) {
      // For IPv6, any default route on the interface counts; its next hop is not checked.
      if (route.ifIndex == adapter.ifIndex && route.prefixLength == 0) {
        gateways.Append(arena)->Address = Ipv6SocketAddress(arena, route.nextHop);
      }
    }
  }
}

// An adapter is reported up exactly when CarriesRoutes holds, so the status agrees with which
// routes appear in the route tables.
std::uint32_t OperStatusOf(const Adapter& adapter) {
  return sim::CarriesRoutes(adapter) ? kIfOperStatusUp : kIfOperStatusDown;
}

// GetAdaptersAddresses runs this twice, first into a measuring arena and then into the caller's
// buffer. Every step must therefore lay out the same allocations on both passes. Disabled adapters
// are left out unless kGaaFlagIncludeAllInterfaces is set.
void BuildAdapterList(Arena& arena, Network& network, std::uint32_t family, std::uint32_t flags) {
  IpAdapterAddresses* head = nullptr;
  ListTail<IpAdapterAddresses> list(&head);
  for (const Adapter& adapter : network.adapters) {
    if (!adapter.adminEnabled && (flags & kGaaFlagIncludeAllInterfaces) == 0) continue;
    IpAdapterAddresses* entry = list.Append(arena);
    entry->IfIndex = adapter.ifIndex;
    entry->Ipv6IfIndex = adapter.ifIndex;
    // Strings are copied into the arena so they live in the result buffer. The description and
    // friendly name are widened from UTF-8 first.
    entry->AdapterName = arena.Copy(adapter.adapterName);
    entry->Description = arena.Copy(sim::WideFromUtf8(adapter.description));
    entry->FriendlyName = arena.Copy(sim::WideFromUtf8(adapter.friendlyName));
    entry->Flags = adapter.dhcpEnabled ? kIpAdapterDhcpEnabled : 0;
    entry->IfType = adapter.ifType;
    entry->OperStatus = OperStatusOf(adapter);
    entry->TransmitLinkSpeed = adapter.linkSpeed;
    entry->ReceiveLinkSpeed = adapter.linkSpeed;
    entry->Ipv4Metric = adapter.ipv4Metric;
    entry->Ipv6Metric = adapter.ipv4Metric;
    entry->Luid = adapter.luid;
    AddAddressLists(arena, network, adapter, family, flags, entry);
  }
}

// Converts a stored route to a Windows row in network byte order. Metric1 adds the interface
// metric: a route with metric 10 on an adapter with metric 25 reports 35.
MibIpForwardRow RowOf(const sim::Ipv4Route& route, const Adapter& adapter) {
  MibIpForwardRow row;
  row.dwForwardDest = NetworkOrder(route.destination);
  row.dwForwardMask = NetworkOrder(route.mask);
  // An on-link route shows the interface's own address as its next hop.
  row.dwForwardNextHop = NetworkOrder(
      route.nextHop != 0 ? route.nextHop : sim::InterfaceAddressFor(adapter, route.destination));
  row.dwForwardIfIndex = route.ifIndex;
  // A stored next hop of 0 marks a direct (on-link) route; any other value makes the route
  // indirect.
  row.dwForwardType = route.nextHop == 0 ? kMibIpRouteTypeDirect : kMibIpRouteTypeIndirect;
  row.dwForwardProto = route.protocol;
  row.dwForwardMetric1 = route.metric + adapter.ipv4Metric;
  return row;
}

struct ActiveRow {
  MibIpForwardRow row;
  // Index into Network::ipv4Routes.
  std::size_t stored;
};

std::vector<ActiveRow> ActiveRows(Network& network, bool order) {
  std::vector<ActiveRow> rows;
  for (std::size_t i = 0; i < network.ipv4Routes.size(); ++i) {
    const sim::Ipv4Route& route = network.ipv4Routes[i];
    const Adapter* adapter = sim::FindAdapterByIndex(network, route.ifIndex);
    if (adapter != nullptr && sim::CarriesRoutes(*adapter)) {
      rows.push_back({RowOf(route, *adapter), i});
    }
  }
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), [](const ActiveRow& a, const ActiveRow& b) {
      const auto key = [](const MibIpForwardRow& row) {
        return std::tuple(HostOrder(row.dwForwardDest), row.dwForwardProto, row.dwForwardPolicy,
                          HostOrder(row.dwForwardNextHop));
      };
      return key(a.row) < key(b.row);
    });
  }
  return rows;
}

// A nonzero LUID takes precedence; the interface index is used only when the LUID is 0.
bool FindInterface(Network& network, std::uint64_t luid, std::uint32_t ifIndex, Adapter** found) {
  *found =
      luid != 0 ? sim::FindAdapterByLuid(network, luid) : sim::FindAdapterByIndex(network, ifIndex);
  return *found != nullptr;
}

// The fault key holds destination, mask and next hop, each formatted from host order.
std::string RouteText(const MibIpForwardRow& route) {
  return sim::FormatIpv4(HostOrder(route.dwForwardDest)) + "/" +
         sim::FormatIpv4(HostOrder(route.dwForwardMask)) + " via " +
         sim::FormatIpv4(HostOrder(route.dwForwardNextHop));
}

// Resets the union to a zeroed structure of the requested family; any family other than kAfInet
// takes the IPv6 form.
void SetPrefix(SockaddrInet* address, std::uint16_t family) {
  if (family == kAfInet) {
    address->Ipv4 = SockaddrIn{};
  } else {
    address->Ipv6 = SockaddrIn6{};
  }
}

// A string for DNS_INTERFACE_SETTINGS, released by FreeInterfaceDnsSettings.
wchar_t* SettingsString(const std::wstring& text) {
  // The string is allocated with new[] so FreeInterfaceDnsSettings can release it with delete[];
  // the caller owns it until then.
  auto* copy = new wchar_t[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  return copy;
}

// The IPv4 servers configured by hand, comma-separated, as Windows keeps
// them in the interface's NameServer setting.
std::wstring NameServerText(const Adapter& adapter) {
  std::string text;
  // Only the hand-set servers are used, not dhcpIpv4DnsServers. Two servers give "first,second"
  // with no leading or trailing comma, and none gives an empty string.
  for (const Ipv4Address server : adapter.ipv4DnsServers) {
    text += (text.empty() ? "" : ",") + sim::FormatIpv4(server);
  }
  return sim::WideFromUtf8(text);
}

}  // namespace

// Uses the two-call sizing pattern. A null or too-small buffer gets kErrorBufferOverflow with the
// required size in *size, and a second call fills the buffer; on success *size is not updated. The
// fault check runs before the network is read, so an injected error is returned whatever the
// state.
std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags,
                                   IpAdapterAddresses* addresses, std::uint32_t* size) {
  if (size == nullptr || !IsFamily(family)) return kErrorInvalidParameter;
  if (const auto fault = sim::InjectedFault("GetAdaptersAddresses", FamilyName(family))) {
    return *fault;
  }
  // The network is read once, and both passes use this copy, so the measured size matches what is
  // written.
  Network network = sim::Read<Network>();
  Arena measure;
  BuildAdapterList(measure, network, family, flags);
  // No allocation means no adapter passed the filter, which is reported as kErrorNoData rather
  // than as an empty list.
  if (measure.Used() == 0) return kErrorNoData;
  if (addresses == nullptr || *size < measure.Used()) {
    *size = static_cast<std::uint32_t>(measure.Used());
    return kErrorBufferOverflow;
  }
  // The fill arena places the entries directly in the caller's buffer, so the links between
  // entries point into that buffer.
  Arena fill(reinterpret_cast<unsigned char*>(addresses));
  BuildAdapterList(fill, network, family, flags);
  return kNoError;
}

// Uses the same sizing protocol as GetAdaptersAddresses, but returns kErrorInsufficientBuffer. The
// needed size is the header up to the row array plus one row per active route; for example, 3
// routes need offsetof(MibIpForwardTable, table) + 3 * sizeof(MibIpForwardRow).
std::uint32_t GetIpForwardTable(MibIpForwardTable* table, std::uint32_t* size, bool order) {
  if (size == nullptr) return kErrorInvalidParameter;
  if (const auto fault = sim::InjectedFault("GetIpForwardTable", "AF_INET")) return *fault;
  Network network = sim::Read<Network>();
  const std::vector<ActiveRow> rows = ActiveRows(network, order);
  // An empty table gives kErrorNoData before the buffer is examined, so *size is not set in that
  // case.
  if (rows.empty()) return kErrorNoData;
  const std::size_t needed =
      offsetof(MibIpForwardTable, table) + rows.size() * sizeof(MibIpForwardRow);
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return kErrorInsufficientBuffer;
  }
  table->dwNumEntries = static_cast<std::uint32_t>(rows.size());
  MibIpForwardRow* out = table->table;
  for (const ActiveRow& row : rows) *out++ = row.row;
  return kNoError;
}

std::uint32_t GetBestRoute(std::uint32_t destinationAddress, std::uint32_t sourceAddress,
                           MibIpForwardRow* bestRoute) {
  if (bestRoute == nullptr) return kErrorInvalidParameter;
  const Ipv4Address destination = HostOrder(destinationAddress);
  if (const auto fault = sim::InjectedFault("GetBestRoute", sim::FormatIpv4(destination))) {
    return *fault;
  }
  Network network = sim::Read<Network>();
  const MibIpForwardRow* best = nullptr;
  // best points into rows, which outlives the copy made below.
  const std::vector<ActiveRow> rows = ActiveRows(network, true);
  for (const ActiveRow& candidate : rows) {
    const MibIpForwardRow& row = candidate.row;
    const Ipv4Address mask = HostOrder(row.dwForwardMask);
    if ((destination & mask) != HostOrder(row.dwForwardDest)) continue;
    // A nonzero source limits candidates to routes whose interface owns that source address. The
    // adapter lookup succeeds because ActiveRows keeps only routes whose adapter exists in this
    // same network copy.
    if (sourceAddress != 0) {
      const Adapter* adapter = sim::FindAdapterByIndex(network, row.dwForwardIfIndex);
      if (std::none_of(adapter->ipv4Addresses.begin(), adapter->ipv4Addresses.end(),
                       [&](const sim::Ipv4Unicast& unicast) {
                         return unicast.address == HostOrder(sourceAddress);
                       })) {
        continue;
      }
    }
    const bool longer = best == nullptr || mask > HostOrder(best->dwForwardMask);
    const bool cheaper = best != nullptr && mask == HostOrder(best->dwForwardMask) &&
                         row.dwForwardMetric1 < best->dwForwardMetric1;
    if (longer || cheaper) best = &row;
  }
  // A destination outside every prefix, with no default route, ends here as unreachable.
  if (best == nullptr) return kErrorNetworkUnreachable;
  *bestRoute = *best;
  return kNoError;
}

// Removes the first active route that matches destination, mask, next hop and interface; protocol
// and metric are ignored. The next hop compared is the one RowOf displays, so an on-link route is
// matched by its interface address, not by 0.
std::uint32_t DeleteIpForwardEntry(const MibIpForwardRow& route) {
  if (const auto fault = sim::InjectedFault("DeleteIpForwardEntry", RouteText(route))) {
    return *fault;
  }
  // The admin check follows the fault lookup, so an injected fault takes precedence over access
  // denied; the other mutating calls below use the same order.
  if (!sim::HasAdminRights()) return kErrorAccessDenied;
  return sim::Transact([&](sim::Transaction& transaction) {
    Network& network = transaction.Get<Network>();
    for (const ActiveRow& row : ActiveRows(network, false)) {
      if (row.row.dwForwardDest == route.dwForwardDest &&
          row.row.dwForwardMask == route.dwForwardMask &&
          row.row.dwForwardNextHop == route.dwForwardNextHop &&
          row.row.dwForwardIfIndex == route.dwForwardIfIndex) {
        // row.stored indexes the transaction's own ipv4Routes, because ActiveRows was called
        // unsorted on it. Returning right after the erase means no index is used after the later
        // elements shift.
        network.ipv4Routes.erase(network.ipv4Routes.begin() +
                                 static_cast<std::ptrdiff_t>(row.stored));
        return kNoError;
      }
    }
    return kErrorNotFound;
  });
}

// Builds one row per active route of the requested families, IPv4 first, in a single heap block
// that the caller frees with FreeMibTable. Unlike RowOf, the next hop is the stored one (0 for
// on-link) and the metric leaves out the interface metric. The prefix length comes from
// PrefixOfMask, with 0 when the mask does not convert.
std::uint32_t GetIpForwardTable2(std::uint16_t family, MibIpForwardTable2** table) {
  if (table == nullptr || !IsFamily(family)) return kErrorInvalidParameter;
  if (const auto fault = sim::InjectedFault("GetIpForwardTable2", FamilyName(family))) {
    return *fault;
  }
  Network network = sim::Read<Network>();
  std::vector<MibIpForwardRow2> rows;
  if (Wants(family, kAfInet)) {
    for (const sim::Ipv4Route& route : sim::ActiveIpv4Routes(network)) {
      MibIpForwardRow2& row = rows.emplace_back();
      // The adapter lookup must succeed, because its result is dereferenced directly.
      row.InterfaceLuid = sim::FindAdapterByIndex(network, route.ifIndex)->luid;
      row.InterfaceIndex = route.ifIndex;
      SetPrefix(&row.DestinationPrefix.Prefix, kAfInet);
      row.DestinationPrefix.Prefix.Ipv4.sin_addr.S_addr = NetworkOrder(route.destination);
      row.DestinationPrefix.PrefixLength =
          static_cast<std::uint8_t>(sim::PrefixOfMask(route.mask).value_or(0));
      SetPrefix(&row.NextHop, kAfInet);
      row.NextHop.Ipv4.sin_addr.S_addr = NetworkOrder(route.nextHop);
      row.Metric = route.metric;
      row.Protocol = route.protocol;
    }
  }
  if (Wants(family, kAfInet6)) {
    for (const sim::Ipv6Route& route : sim::ActiveIpv6Routes(network)) {
      MibIpForwardRow2& row = rows.emplace_back();
      row.InterfaceLuid = sim::FindAdapterByIndex(network, route.ifIndex)->luid;
      row.InterfaceIndex = route.ifIndex;
      SetPrefix(&row.DestinationPrefix.Prefix, kAfInet6);
      std::memcpy(row.DestinationPrefix.Prefix.Ipv6.sin6_addr.Byte, route.destination.data(), 16);
      row.DestinationPrefix.PrefixLength = route.prefixLength;
      SetPrefix(&row.NextHop, kAfInet6);
      std::memcpy(row.NextHop.Ipv6.sin6_addr.Byte, route.nextHop.data(), 16);
      row.Metric = route.metric;
      row.Protocol = sim::kProtocolNetmgmt;
    }
  }
  // When there are no routes, the result is kErrorNotFound and *table is left unset.
  if (rows.empty()) return kErrorNotFound;
  const std::size_t bytes =
      offsetof(MibIpForwardTable2, Table) + rows.size() * sizeof(MibIpForwardRow2);
  // Raw operator new matches the operator delete in FreeMibTable. The block is never smaller than
  // sizeof(MibIpForwardTable2), so the placement-new of the header always fits, and the rows are
  // then copied into place after it.
  auto* result =
      new (::operator new(std::max(bytes, sizeof(MibIpForwardTable2)))) MibIpForwardTable2();
  result->NumEntries = static_cast<std::uint32_t>(rows.size());
  std::uninitialized_copy(rows.begin(), rows.end(), result->Table);
  *table = result;
  return kNoError;
}

// Only the memory is returned; no row destructors run.
void FreeMibTable(void* memory) {
  ::operator delete(memory);
}

void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  // "Unspecified" on-link prefix length.
  constexpr std::uint8_t kUnspecifiedPrefixLength = 255;
  *row = MibUnicastIpAddressRow{};
  row->Address.si_family = kAfUnspec;
  row->OnLinkPrefixLength = kUnspecifiedPrefixLength;
}

// The fault key is the IPv4 address for AF_INET and the literal family name for AF_INET6. Past the
// fault and admin checks, IPv6 requests always end in kErrorNotFound.
std::uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  if (row.Address.si_family != kAfInet && row.Address.si_family != kAfInet6) {
    return kErrorInvalidParameter;
  }
  const Ipv4Address address = HostOrder(row.Address.Ipv4.sin_addr.S_addr);
  if (const auto fault = sim::InjectedFault(
          "DeleteUnicastIpAddressEntry",
          row.Address.si_family == kAfInet ? sim::FormatIpv4(address) : std::string("AF_INET6"))) {
    return *fault;
  }
  if (!sim::HasAdminRights()) return kErrorAccessDenied;
  // IPv6 unicast addresses are not part of the simulated network.
  if (row.Address.si_family == kAfInet6) return kErrorNotFound;
  return sim::Transact([&](sim::Transaction& transaction) {
    Network& network = transaction.Get<Network>();
    Adapter* adapter = nullptr;
    // The interface is found by LUID, or by index when the LUID is 0, and the address is removed
    // from that adapter only.
    if (!FindInterface(network, row.InterfaceLuid, row.InterfaceIndex, &adapter)) {
      return kErrorNotFound;
    }
    return sim::RemoveIpv4Address(network, adapter->ifIndex, address) ? kNoError : kErrorNotFound;
  });
}

void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) {
  *row = MibIpInterfaceRow{};
}

// Only IPv4 rows can succeed; an IPv6 family passes validation but yields kErrorNotFound. On
// success the identity fields are rewritten from the adapter, so a lookup by index also returns
// the LUID and the reverse. Connected follows CarriesRoutes, as OperStatus does.
std::uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (row == nullptr || (row->Family != kAfInet && row->Family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  if (const auto fault = sim::InjectedFault("GetIpInterfaceEntry", FamilyName(row->Family))) {
    return *fault;
  }
  Network network = sim::Read<Network>();
  Adapter* adapter = nullptr;
  // Only the IPv4 interfaces are modelled.
  if (row->Family != kAfInet ||
      !FindInterface(network, row->InterfaceLuid, row->InterfaceIndex, &adapter)) {
    return kErrorNotFound;
  }
  row->InterfaceLuid = adapter->luid;
  row->InterfaceIndex = adapter->ifIndex;
  row->UseAutomaticMetric = adapter->automaticMetric;
  row->Metric = adapter->ipv4Metric;
  row->Connected = sim::CarriesRoutes(*adapter);
  return kNoError;
}

// Only the metric choice is taken from the row. With UseAutomaticMetric set, nullopt is passed and
// row.Metric is ignored; otherwise row.Metric becomes the interface metric.
std::uint32_t SetIpInterfaceEntry(const MibIpInterfaceRow& row) {
  if (row.Family != kAfInet && row.Family != kAfInet6) return kErrorInvalidParameter;
  if (const auto fault = sim::InjectedFault("SetIpInterfaceEntry", FamilyName(row.Family))) {
    return *fault;
  }
  if (!sim::HasAdminRights()) return kErrorAccessDenied;
  return sim::Transact([&](sim::Transaction& transaction) {
    Network& network = transaction.Get<Network>();
    Adapter* adapter = nullptr;
    if (row.Family != kAfInet ||
        !FindInterface(network, row.InterfaceLuid, row.InterfaceIndex, &adapter)) {
      return kErrorNotFound;
    }
    sim::SetInterfaceMetric(network, adapter->ifIndex,
                            row.UseAutomaticMetric ? std::nullopt : std::optional(row.Metric));
    return kNoError;
  });
}

// The GUID is parsed from the adapter name. An unknown LUID and a name that does not parse both
// give kErrorInvalidParameter.
std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid* guid) {
  if (guid == nullptr) return kErrorInvalidParameter;
  Network network = sim::Read<Network>();
  const Adapter* adapter = sim::FindAdapterByLuid(network, luid);
  if (adapter == nullptr) return kErrorInvalidParameter;
  const std::optional<Guid> parsed = sim::ParseGuid(adapter->adapterName);
  if (!parsed) return kErrorInvalidParameter;
  *guid = *parsed;
  return kNoError;
}

// Looks up the adapter whose name parses to the GUID and gives kErrorFileNotFound if none does.
// Only NameServer carries data; the other three strings are allocated empty. The caller must pass
// the result to FreeInterfaceDnsSettings.
std::uint32_t GetInterfaceDnsSettings(const Guid& interfaceGuid, DnsInterfaceSettings* settings) {
  // Only the version is set on input; the flags must be empty.
  if (settings == nullptr || settings->Version != kDnsInterfaceSettingsVersion1 ||
      settings->Flags != 0) {
    return kErrorInvalidParameter;
  }
  if (const auto fault = sim::InjectedFault("GetInterfaceDnsSettings", "AF_INET")) return *fault;
  Network network = sim::Read<Network>();
  const auto adapter =
      std::find_if(network.adapters.begin(), network.adapters.end(), [&](const Adapter& candidate) {
        return sim::ParseGuid(candidate.adapterName) == interfaceGuid;
      });
  if (adapter == network.adapters.end()) return kErrorFileNotFound;
  settings->Domain = SettingsString(L"");
  settings->NameServer = SettingsString(NameServerText(*adapter));
  settings->SearchList = SettingsString(L"");
  settings->ProfileNameServer = SettingsString(L"");
  return kNoError;
}

// Each string is freed and then set to null, so a second call only deletes null pointers.
void FreeInterfaceDnsSettings(DnsInterfaceSettings* settings) {
  if (settings == nullptr) return;
  for (wchar_t** text : {&settings->Domain, &settings->NameServer, &settings->SearchList,
                         &settings->ProfileNameServer}) {
    delete[] * text;
    *text = nullptr;
  }
}

}  // namespace platform
