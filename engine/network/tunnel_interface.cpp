#include "engine/network/tunnel_interface.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/adapter/wintun_names.h"
#include "engine/network/ip_tables.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"

namespace norvane {

namespace {

// netsh gets up to 10 s to bring the adapter up.
constexpr std::uint32_t kEnableTimeoutMs = 10000;

// A null sockaddr or a non-IPv4 family never matches, so the cast below only runs on an AF_INET
// address. The value is compared in the same form Ipv4Value yields.
bool IsTunAddress(const platform::SocketAddress& address, std::uint32_t tunAddress) {
  return address.lpSockaddr != nullptr && address.lpSockaddr->sa_family == platform::kAfInet &&
         reinterpret_cast<const platform::SockaddrIn*>(address.lpSockaddr)->sin_addr.S_addr ==
             tunAddress;
}

// Hands every unicast 10.0.85.2 of an adapter with a tunnel name to visit,
// with its adapter, until visit returns false.
template <typename Visit>
void VisitTunAddresses(Visit visit) {
  const std::uint32_t tunAddress = Ipv4Value(kTunAddress);
  const AdapterList adapters = ReadIpv4AdapterList();
  for (auto* adapter = adapters.First(); adapter != nullptr; adapter = adapter->Next) {
    // Adapters are chosen by friendly name alone, so every adapter with a tunnel name is searched,
    // not just the one GetTunInterfaceIndex picks.
    if (!IsNorvaneAdapterName(adapter->FriendlyName)) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      // A false from visit returns out of both loops at once. A true keeps the walk going over
      // every remaining address and adapter.
      if (IsTunAddress(unicast->Address, tunAddress) && !visit(*adapter, *unicast)) return;
    }
  }
}

}  // namespace

bool IsDefaultRoute(const platform::MibIpForwardRow& row) {
  return row.dwForwardDest == 0 && row.dwForwardMask == 0;
}

bool IsTunDefaultRoute(const platform::MibIpForwardRow& row, std::uint32_t tunIndex) {
  return IsDefaultRoute(row) && (row.dwForwardNextHop == Ipv4Value(kTunGateway) ||
                                 (tunIndex != 0 && row.dwForwardIfIndex == tunIndex));
}

std::uint32_t GetTunInterfaceIndex() {
  const AdapterList adapters = ReadIpv4AdapterList();
  const platform::IpAdapterAddresses* tunnel = PickTunnelAdapter(adapters.First());
  return tunnel != nullptr ? tunnel->IfIndex : 0;
}

// No adapter name means nothing is run. netsh's result reaches only the log.
void EnableTunInterface() {
  const std::string name = FindNorvaneAdapterName();
  if (name.empty()) return;
  RunHiddenCommand("netsh interface set interface name=\"" + name + "\" admin=ENABLED",
                   kEnableTimeoutMs, true);
}

bool ClearTunAddress() {
  bool cleared = false;
  VisitTunAddresses([&cleared](const platform::IpAdapterAddresses& adapter,
                               const platform::IpAdapterUnicastAddress& unicast) {
    platform::MibUnicastIpAddressRow row;
    // The row gets its defaults before the interface and address fields are filled, so only those
    // three are set by hand.
    platform::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = adapter.Luid;
    row.InterfaceIndex = adapter.IfIndex;
    // The cast holds because VisitTunAddresses hands over only AF_INET addresses.
    row.Address.Ipv4 = *reinterpret_cast<const platform::SockaddrIn*>(unicast.Address.lpSockaddr);
    if (platform::DeleteUnicastIpAddressEntry(row) == platform::kNoError) {
      WriteTunnelLog(std::string("fast-disconnect: cleared Norvane address ") + kTunAddress);
      cleared = true;
    }
    // Returning true keeps the walk going, so every matching address on every tunnel adapter is
    // tried. cleared turns true if any one delete succeeds, and failed deletes are not logged.
    return true;
  });
  return cleared;
}

int DropTunDefaultRoutes() {
  // The index is read before the table, so a tunnel adapter appearing between the two reads is
  // judged by the older index.
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  int dropped = 0;
  const ForwardTable table = ForwardTable::Read();
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    if (!IsTunDefaultRoute(row, tunIndex)) continue;
    // Each matching row of the snapshot is deleted through its own copy. Only deletes that succeed
    // are counted.
    const platform::MibIpForwardRow copy = row;
    if (platform::DeleteIpForwardEntry(copy) == platform::kNoError) ++dropped;
  }
  if (dropped > 0) {
    WriteTunnelLog("fast-disconnect: dropped " + std::to_string(dropped) +
                   " Norvane default route(s)");
  }
  return dropped;
}

bool HasTunAddress() {
  bool found = false;
  VisitTunAddresses(
      [&found](const platform::IpAdapterAddresses&, const platform::IpAdapterUnicastAddress&) {
        found = true;
        // Returning false ends the walk at the first tunnel address found.
        return false;
      });
  return found;
}

bool HasTunDefaultRoute() {
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  const ForwardTable table = ForwardTable::Read();
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    if (IsTunDefaultRoute(row, tunIndex)) return true;
  }
  return false;
}

bool IsTunDefaultRouteWinning() {
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  bool anyTunRoute = false;
  std::uint32_t lowestTunMetric = UINT32_MAX;
  std::uint32_t lowestMetric = UINT32_MAX;
  const ForwardTable table = ForwardTable::Read();
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    // Only default routes take part. Each is compared by dwForwardMetric1 alone, without any
    // interface metric.
    if (!IsDefaultRoute(row)) continue;
    lowestMetric = std::min(lowestMetric, row.dwForwardMetric1);
    if (IsTunDefaultRoute(row, tunIndex)) {
      anyTunRoute = true;
      lowestTunMetric = std::min(lowestTunMetric, row.dwForwardMetric1);
    }
  }
  // Example: a physical default route at 25 and a tunnel route at 5 give 5 <= 5, true. A physical
  // route at 5 and a tunnel route at 5 also give true. With no tunnel route both minima could stay
  // UINT32_MAX, so anyTunRoute is what returns false.
  return anyTunRoute && lowestTunMetric <= lowestMetric;
}

bool IsBestRouteViaTun() {
  const std::uint32_t tunIndex = GetTunInterfaceIndex();
  platform::MibIpForwardRow best;
  // The source address 0 asks for whatever route the system would choose for ordinary traffic to
  // the probe address. A failure is logged and read as "not via the tunnel".
  const std::uint32_t error = platform::GetBestRoute(Ipv4Value(kProbeDestination), 0, &best);
  if (error != platform::kNoError) {
    WriteTunnelLog("diag: GetBestRoute(1.0.0.1) failed err=" + std::to_string(error) +
                   " (ignored if table metric wins)");
    return false;
  }
  WriteTunnelLog("diag: best_route 1.0.0.1 via " + DottedText(best.dwForwardNextHop) +
                 " if=" + std::to_string(best.dwForwardIfIndex) +
                 " metric=" + std::to_string(best.dwForwardMetric1));
  // Either the tunnel's interface index or its gateway as next hop is enough. With no tunnel
  // adapter, only the next hop can match.
  return (tunIndex != 0 && best.dwForwardIfIndex == tunIndex) ||
         best.dwForwardNextHop == Ipv4Value(kTunGateway);
}

bool HasIpv6DefaultRoute() {
  platform::UniqueMibTable<platform::MibIpForwardTable2> owned;
  // A table that cannot be read reports no IPv6 default route. owned frees the table when the
  // function returns.
  if (platform::GetIpForwardTable2(platform::kAfInet6, owned.Put()) != platform::kNoError) {
    return false;
  }
  const platform::MibIpForwardTable2* table = owned.Get();
  bool found = false;
  for (std::uint32_t i = 0; i < table->NumEntries && !found; ++i) {
    const platform::IpAddressPrefix& prefix = (table->Table + i)->DestinationPrefix;
    // A ::/0 prefix is the IPv6 default route. The loop ends at the first one.
    found = prefix.Prefix.si_family == platform::kAfInet6 && prefix.PrefixLength == 0;
  }
  return found;
}

bool IsTunAdapterPresent() {
  return !FindNorvaneAdapterName().empty();
}

}  // namespace norvane
