// IP Helper on Windows. MIB_IPFORWARDROW and its table share Windows'
// layout and pass straight through; the adapter list, the forwarding table
// of the second generation and the address and interface rows are
// translated into the boundary's trimmed structures.
#include "platform/iphlpapi.h"

// Windows Sockets first: the IP Helper headers declare the adapter list only
// after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "platform/detail/result_arena.h"

namespace platform {

// Each assert pins a boundary constant to its SDK value, so codes and flags pass through the
// functions below without translation.
static_assert(kNoError == NO_ERROR);
static_assert(kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(kErrorBufferOverflow == ERROR_BUFFER_OVERFLOW);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kErrorNetworkUnreachable == ERROR_NETWORK_UNREACHABLE);
static_assert(kErrorObjectAlreadyExists == ERROR_OBJECT_ALREADY_EXISTS);
static_assert(kGaaFlagSkipUnicast == GAA_FLAG_SKIP_UNICAST);
static_assert(kGaaFlagSkipAnycast == GAA_FLAG_SKIP_ANYCAST);
static_assert(kGaaFlagSkipMulticast == GAA_FLAG_SKIP_MULTICAST);
static_assert(kGaaFlagSkipDnsServer == GAA_FLAG_SKIP_DNS_SERVER);
static_assert(kGaaFlagIncludePrefix == GAA_FLAG_INCLUDE_PREFIX);
static_assert(kGaaFlagIncludeGateways == GAA_FLAG_INCLUDE_GATEWAYS);
static_assert(kGaaFlagIncludeAllInterfaces == GAA_FLAG_INCLUDE_ALL_INTERFACES);
static_assert(kIfTypeEthernetCsmacd == IF_TYPE_ETHERNET_CSMACD);
static_assert(kIfTypeSoftwareLoopback == IF_TYPE_SOFTWARE_LOOPBACK);
static_assert(kIfTypePropVirtual == IF_TYPE_PROP_VIRTUAL);
static_assert(kIfTypeIeee80211 == IF_TYPE_IEEE80211);
static_assert(kIfOperStatusUp == IfOperStatusUp);
static_assert(kIfOperStatusDown == IfOperStatusDown);
static_assert(kIpAdapterDhcpEnabled == IP_ADAPTER_DHCP_ENABLED);
static_assert(kMibIpRouteTypeDirect == MIB_IPROUTE_TYPE_DIRECT);
static_assert(kMibIpRouteTypeIndirect == MIB_IPROUTE_TYPE_INDIRECT);
static_assert(kMibIpProtoLocal == MIB_IPPROTO_LOCAL);
static_assert(kMibIpProtoNetmgmt == MIB_IPPROTO_NETMGMT);
// The cast makes the comparison in std::uint32_t, the type the boundary constant uses.
static_assert(kMibIpRouteMetricUnused == static_cast<std::uint32_t>(MIB_IPROUTE_METRIC_UNUSED));

// These layout asserts back the reinterpret_cast in GetIpForwardTable and GetBestRoute and the
// memcpy in DeleteIpForwardEntry, which treat the two row types as the same bytes.
static_assert(sizeof(MibIpForwardRow) == sizeof(MIB_IPFORWARDROW));
static_assert(offsetof(MibIpForwardRow, dwForwardNextHop) ==
              offsetof(MIB_IPFORWARDROW, dwForwardNextHop));
static_assert(offsetof(MibIpForwardRow, dwForwardIfIndex) ==
              offsetof(MIB_IPFORWARDROW, dwForwardIfIndex));
static_assert(offsetof(MibIpForwardRow, dwForwardMetric1) ==
              offsetof(MIB_IPFORWARDROW, dwForwardMetric1));
static_assert(offsetof(MibIpForwardTable, table) == offsetof(MIB_IPFORWARDTABLE, table));
// CopyAddress copies a whole SOCKADDR_INET by memcpy, which relies on this size match.
static_assert(sizeof(SockaddrInet) == sizeof(SOCKADDR_INET));

namespace {

using detail::ListTail;
using detail::ResultArena;

// A null or non-positive-length address gives a value-initialized SocketAddress, so the copy never
// reads through a bad pointer.
SocketAddress CopySocketAddress(ResultArena& arena, const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr || address.iSockaddrLength <= 0) return SocketAddress{};
  // The bytes are aligned for SockaddrIn6, so the copy can be read as an IPv6 address as well as
  // an IPv4 one.
  void* copy = arena.CopyBytes(
      address.lpSockaddr, static_cast<std::size_t>(address.iSockaddrLength), alignof(SockaddrIn6));
  return SocketAddress{static_cast<Sockaddr*>(copy), address.iSockaddrLength};
}

// One template serves the anycast, multicast, DNS server and gateway lists, which all have Next
// and Address. Only Address is kept from each Windows entry, and entries are appended in turn, so
// Windows' order is kept.
template <class Entry, class SystemEntry>
void CopyAddressList(ResultArena& arena, const SystemEntry* system, Entry** head) {
  ListTail<Entry> list(head);
  for (; system != nullptr; system = system->Next) {
    list.Append(arena)->Address = CopySocketAddress(arena, system->Address);
  }
}

// It is run twice by GetAdaptersAddresses over the same list: once to measure and once to fill.
// Both passes make the same allocations in the same order, so the measured size fits the fill.
void CopyAdapterList(ResultArena& arena, const IP_ADAPTER_ADDRESSES* system) {
  IpAdapterAddresses* head = nullptr;
  ListTail<IpAdapterAddresses> list(&head);
  for (; system != nullptr; system = system->Next) {
    IpAdapterAddresses* entry = list.Append(arena);
    entry->IfIndex = system->IfIndex;
    // A null AdapterName becomes an empty string in the copy rather than a null pointer;
    // Description and FriendlyName below are treated the same way.
    entry->AdapterName = arena.Copy(std::string(system->AdapterName ? system->AdapterName : ""));
    ListTail<IpAdapterUnicastAddress> unicast(&entry->FirstUnicastAddress);
    // Unlike the generic lists, unicast entries also keep OnLinkPrefixLength.
    for (auto* address = system->FirstUnicastAddress; address != nullptr; address = address->Next) {
      IpAdapterUnicastAddress* copy = unicast.Append(arena);
      copy->Address = CopySocketAddress(arena, address->Address);
      copy->OnLinkPrefixLength = address->OnLinkPrefixLength;
    }
    CopyAddressList(arena, system->FirstAnycastAddress, &entry->FirstAnycastAddress);
    CopyAddressList(arena, system->FirstMulticastAddress, &entry->FirstMulticastAddress);
    CopyAddressList(arena, system->FirstDnsServerAddress, &entry->FirstDnsServerAddress);
    entry->Description = arena.Copy(std::wstring(system->Description ? system->Description : L""));
    entry->FriendlyName =
        arena.Copy(std::wstring(system->FriendlyName ? system->FriendlyName : L""));
    entry->Flags = system->Flags;
    entry->IfType = system->IfType;
    entry->OperStatus = system->OperStatus;
    entry->Ipv6IfIndex = system->Ipv6IfIndex;
    ListTail<IpAdapterPrefix> prefixes(&entry->FirstPrefix);
    for (auto* prefix = system->FirstPrefix; prefix != nullptr; prefix = prefix->Next) {
      IpAdapterPrefix* copy = prefixes.Append(arena);
      copy->Address = CopySocketAddress(arena, prefix->Address);
      copy->PrefixLength = prefix->PrefixLength;
    }
    entry->TransmitLinkSpeed = system->TransmitLinkSpeed;
    entry->ReceiveLinkSpeed = system->ReceiveLinkSpeed;
    CopyAddressList(arena, system->FirstGatewayAddress, &entry->FirstGatewayAddress);
    entry->Ipv4Metric = system->Ipv4Metric;
    entry->Ipv6Metric = system->Ipv6Metric;
    // Only the LUID's 64-bit Value is kept, not its bit fields.
    entry->Luid = system->Luid.Value;
  }
}

void CopyAddress(const SOCKADDR_INET& system, SockaddrInet* address) {
  std::memcpy(static_cast<void*>(address), &system, sizeof(system));
}

}  // namespace

// The result is a copy that the caller lays out in its own buffer. With addresses null or *size
// too small, *size receives the bytes needed and ERROR_BUFFER_OVERFLOW is returned.
std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags,
                                   IpAdapterAddresses* addresses, std::uint32_t* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // Windows' own list, read as its documentation asks, as it too can grow
  // between two calls; each call of this one reads it afresh.
  std::vector<std::uint64_t> systemBuffer;
  const std::uint32_t result = detail::ReadGrowingList(
      [&](void* buffer, std::uint32_t* systemSize) {
        // The size goes in as the buffer's length and comes back as what Windows asks for.
        // ERROR_BUFFER_OVERFLOW is the code Windows returns when the buffer is too small.
        ULONG length = *systemSize;
        const ULONG read = ::GetAdaptersAddresses(
            family, flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), &length);
        *systemSize = length;
        return static_cast<std::uint32_t>(read);
      },
      ERROR_BUFFER_OVERFLOW, &systemBuffer);
  if (result != NO_ERROR) return result;
  const auto* system = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(systemBuffer.data());

  // The measuring pass copies into a default-constructed arena only to learn the total bytes
  // through Used().
  ResultArena measure;
  CopyAdapterList(measure, system);
  // Example: the copy needs 1200 bytes and the caller offers 1000, so *size becomes 1200 and the
  // call fails. Because Windows' list is read afresh on each call, it can grow before the retry,
  // so a caller must be ready to loop.
  if (addresses == nullptr || *size < measure.Used()) {
    *size = static_cast<std::uint32_t>(measure.Used());
    return ERROR_BUFFER_OVERFLOW;
  }
  // The second pass writes the same layout into the caller's buffer.
  ResultArena fill(addresses);
  CopyAdapterList(fill, system);
  return NO_ERROR;
}

// *size is written back even on failure, so a too-small buffer still tells the caller the size
// Windows asks for. order asks Windows to sort the table.
std::uint32_t GetIpForwardTable(MibIpForwardTable* table, std::uint32_t* size, bool order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  ULONG systemSize = *size;
  const DWORD result = ::GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(table),
                                           &systemSize, order ? TRUE : FALSE);
  *size = systemSize;
  return result;
}

std::uint32_t GetBestRoute(std::uint32_t destinationAddress, std::uint32_t sourceAddress,
                           MibIpForwardRow* bestRoute) {
  return ::GetBestRoute(destinationAddress, sourceAddress,
                        reinterpret_cast<MIB_IPFORWARDROW*>(bestRoute));
}

// The row is copied to a local because Windows' function takes a non-const pointer.
std::uint32_t DeleteIpForwardEntry(const MibIpForwardRow& route) {
  MIB_IPFORWARDROW row;
  std::memcpy(&row, &route, sizeof(row));
  return ::DeleteIpForwardEntry(&row);
}

// Windows' table is translated into one block from operator new and freed with ::FreeMibTable
// before returning. The result must therefore be released with this file's FreeMibTable.
std::uint32_t GetIpForwardTable2(std::uint16_t family, MibIpForwardTable2** table) {
  if (table == nullptr) return ERROR_INVALID_PARAMETER;
  MIB_IPFORWARD_TABLE2* system = nullptr;
  const DWORD result = ::GetIpForwardTable2(family, &system);
  if (result != NO_ERROR) return result;
  const std::size_t rows = system->NumEntries;
  // Example: 3 rows need the header offset plus 3 row sizes. With 0 rows the sum can be smaller
  // than the struct itself, so std::max leaves room to construct the whole header.
  const std::size_t bytes = offsetof(MibIpForwardTable2, Table) + rows * sizeof(MibIpForwardRow2);
  auto* copy =
      new (::operator new(std::max(bytes, sizeof(MibIpForwardTable2)))) MibIpForwardTable2();
  copy->NumEntries = system->NumEntries;
  for (std::size_t i = 0; i < rows; ++i) {
    const MIB_IPFORWARD_ROW2& from = system->Table[i];
    // Each row is value-initialized before its fields are set, so row fields not copied here are
    // zero.
    MibIpForwardRow2* to = new (copy->Table + i) MibIpForwardRow2();
    to->InterfaceLuid = from.InterfaceLuid.Value;
    to->InterfaceIndex = from.InterfaceIndex;
    CopyAddress(from.DestinationPrefix.Prefix, &to->DestinationPrefix.Prefix);
    to->DestinationPrefix.PrefixLength = from.DestinationPrefix.PrefixLength;
    CopyAddress(from.NextHop, &to->NextHop);
    to->Metric = from.Metric;
    to->Protocol = from.Protocol;
  }
  ::FreeMibTable(system);
  *table = copy;
  return NO_ERROR;
}

// This pairs only with the operator new in GetIpForwardTable2. A table allocated by Windows must
// not come here.
void FreeMibTable(void* memory) {
  ::operator delete(memory);
}

// The row takes Windows' initial values, and fields the trimmed row lacks are dropped; everything
// else in it is zeroed first.
void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  MIB_UNICASTIPADDRESS_ROW system;
  ::InitializeUnicastIpAddressEntry(&system);
  *row = MibUnicastIpAddressRow{};
  CopyAddress(system.Address, &row->Address);
  row->InterfaceLuid = system.InterfaceLuid.Value;
  row->InterfaceIndex = system.InterfaceIndex;
  row->OnLinkPrefixLength = system.OnLinkPrefixLength;
}

// Windows' initializer fills the fields the trimmed row lacks. Then the address, LUID, index and
// prefix length that identify the entry overwrite them.
std::uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  MIB_UNICASTIPADDRESS_ROW system;
  ::InitializeUnicastIpAddressEntry(&system);
  std::memcpy(&system.Address, static_cast<const void*>(&row.Address), sizeof(system.Address));
  system.InterfaceLuid.Value = row.InterfaceLuid;
  system.InterfaceIndex = row.InterfaceIndex;
  system.OnLinkPrefixLength = row.OnLinkPrefixLength;
  return ::DeleteUnicastIpAddressEntry(&system);
}

// Of Windows' initial values, only the fields the trimmed row has are kept; its BOOLs become
// bools.
void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) {
  MIB_IPINTERFACE_ROW system;
  ::InitializeIpInterfaceEntry(&system);
  *row = MibIpInterfaceRow{};
  row->Family = system.Family;
  row->InterfaceLuid = system.InterfaceLuid.Value;
  row->InterfaceIndex = system.InterfaceIndex;
  row->UseAutomaticMetric = system.UseAutomaticMetric != FALSE;
  row->Metric = system.Metric;
  row->Connected = system.Connected != FALSE;
}

// The caller sets Family and at least one of InterfaceLuid or InterfaceIndex; Family is read but
// not written back.
std::uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  // A read needs only the family and the interface; the rest stays zero.
  MIB_IPINTERFACE_ROW system{};
  system.Family = row->Family;
  system.InterfaceLuid.Value = row->InterfaceLuid;
  system.InterfaceIndex = row->InterfaceIndex;
  const DWORD result = ::GetIpInterfaceEntry(&system);
  if (result != NO_ERROR) return result;
  // Both identifiers are copied back, so the caller sees the ones Windows matched.
  row->InterfaceLuid = system.InterfaceLuid.Value;
  row->InterfaceIndex = system.InterfaceIndex;
  row->UseAutomaticMetric = system.UseAutomaticMetric != FALSE;
  row->Metric = system.Metric;
  row->Connected = system.Connected != FALSE;
  return NO_ERROR;
}

// Windows writes every settable field of the row it is given, so the
// interface's own row is read first and only the metric fields change.
// SetIpInterfaceEntry refuses an IPv4 row whose SitePrefixLength is not 0,
// which the read may report otherwise.
std::uint32_t SetIpInterfaceEntry(const MibIpInterfaceRow& row) {
  MIB_IPINTERFACE_ROW system{};
  system.Family = row.Family;
  system.InterfaceLuid.Value = row.InterfaceLuid;
  system.InterfaceIndex = row.InterfaceIndex;
  // Reading the live row first keeps every other setting as it is, as the comment above explains.
  const DWORD result = ::GetIpInterfaceEntry(&system);
  if (result != NO_ERROR) return result;
  if (system.Family == AF_INET) system.SitePrefixLength = 0;
  // Only UseAutomaticMetric and Metric come from the caller; its Connected value is ignored.
  system.UseAutomaticMetric = row.UseAutomaticMetric ? TRUE : FALSE;
  system.Metric = row.Metric;
  return ::SetIpInterfaceEntry(&system);
}

}  // namespace platform
