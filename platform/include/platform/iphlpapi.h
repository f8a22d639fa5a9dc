// IP Helper: adapter addresses, IP interface entries, forwarding tables, the
// best route and unicast address entries.
//
// The structures keep Windows' field names. IP_ADAPTER_ADDRESSES and its
// address lists are trimmed to what the engine reads and are filled into the
// caller's buffer as one linked list, with the two-call buffer protocol and
// the error codes of GetAdaptersAddresses. MIB_IPFORWARDROW and
// MIB_IPFORWARDTABLE have Windows' full layout. Results are Windows error
// codes (0 is NO_ERROR).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/detail/growing_list_read.h"
#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/winsock.h"

namespace platform {

// Results beyond those of platform/handle.h.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;

// GetAdaptersAddresses flags.
inline constexpr std::uint32_t kGaaFlagSkipUnicast = 0x0001;
inline constexpr std::uint32_t kGaaFlagSkipAnycast = 0x0002;
inline constexpr std::uint32_t kGaaFlagSkipMulticast = 0x0004;
inline constexpr std::uint32_t kGaaFlagSkipDnsServer = 0x0008;
inline constexpr std::uint32_t kGaaFlagIncludePrefix = 0x0010;
inline constexpr std::uint32_t kGaaFlagIncludeGateways = 0x0080;
inline constexpr std::uint32_t kGaaFlagIncludeAllInterfaces = 0x0100;

// IfType values.
inline constexpr std::uint32_t kIfTypeEthernetCsmacd = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;

// IF_OPER_STATUS values.
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;

// IP_ADAPTER_ADDRESSES Flags.
inline constexpr std::uint32_t kIpAdapterDhcpEnabled = 0x0004;

// SOCKET_ADDRESS.
struct SocketAddress {
  Sockaddr* lpSockaddr = nullptr;
  int iSockaddrLength = 0;
};

// IP_ADAPTER_UNICAST_ADDRESS.
struct IpAdapterUnicastAddress {
  IpAdapterUnicastAddress* Next = nullptr;
  SocketAddress Address;
  std::uint8_t OnLinkPrefixLength = 0;
};

// IP_ADAPTER_ANYCAST_ADDRESS, IP_ADAPTER_MULTICAST_ADDRESS,
// IP_ADAPTER_DNS_SERVER_ADDRESS and IP_ADAPTER_GATEWAY_ADDRESS share this
// shape.
struct IpAdapterAddressEntry {
  IpAdapterAddressEntry* Next = nullptr;
  SocketAddress Address;
};

// IP_ADAPTER_PREFIX.
struct IpAdapterPrefix {
  IpAdapterPrefix* Next = nullptr;
  SocketAddress Address;
  std::uint32_t PrefixLength = 0;
};

// IP_ADAPTER_ADDRESSES.
struct IpAdapterAddresses {
  IpAdapterAddresses* Next = nullptr;
  std::uint32_t IfIndex = 0;
  // The adapter's GUID text, "{...}".
  char* AdapterName = nullptr;
  IpAdapterUnicastAddress* FirstUnicastAddress = nullptr;
  IpAdapterAddressEntry* FirstAnycastAddress = nullptr;
  IpAdapterAddressEntry* FirstMulticastAddress = nullptr;
  IpAdapterAddressEntry* FirstDnsServerAddress = nullptr;
  wchar_t* Description = nullptr;
  wchar_t* FriendlyName = nullptr;
  std::uint32_t Flags = 0;
  std::uint32_t IfType = 0;
  std::uint32_t OperStatus = 0;
  std::uint32_t Ipv6IfIndex = 0;
  IpAdapterPrefix* FirstPrefix = nullptr;
  std::uint64_t TransmitLinkSpeed = 0;
  std::uint64_t ReceiveLinkSpeed = 0;
  IpAdapterAddressEntry* FirstGatewayAddress = nullptr;
  std::uint32_t Ipv4Metric = 0;
  std::uint32_t Ipv6Metric = 0;
  // NET_LUID, read as its Value.
  std::uint64_t Luid = 0;
};

// Fills the caller's buffer of *size bytes with the adapter list. With no
// buffer, or one too small, sets *size to the bytes needed and returns
// kErrorBufferOverflow; kErrorNoData when there is no adapter. The buffer must
// be aligned for pointers (memory from new or malloc is).
std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags,
                                   IpAdapterAddresses* addresses, std::uint32_t* size);

// GetAdaptersAddresses as its documentation asks it to be called, since the
// list can grow between a size query and the read: into a 15 KB buffer first
// and, while the call answers kErrorBufferOverflow, into a buffer of the size
// it returned, three calls at most. Returns the last call's result; on
// kNoError the list starts at the start of the buffer, which is empty
// otherwise.
inline std::uint32_t ReadAdaptersAddresses(std::uint32_t family, std::uint32_t flags,
                                           std::vector<std::uint64_t>* buffer) {
  return detail::ReadGrowingList(
      [&](void* addresses, std::uint32_t* size) {
        return GetAdaptersAddresses(family, flags, static_cast<IpAdapterAddresses*>(addresses),
                                    size);
      },
      kErrorBufferOverflow, buffer);
}

// MIB_IPFORWARD_TYPE and MIB_IPFORWARD_PROTO values.
inline constexpr std::uint32_t kMibIpRouteTypeDirect = 3;
inline constexpr std::uint32_t kMibIpRouteTypeIndirect = 4;
inline constexpr std::uint32_t kMibIpProtoLocal = 2;
inline constexpr std::uint32_t kMibIpProtoNetmgmt = 3;
inline constexpr std::uint32_t kMibIpRouteMetricUnused = 0xFFFFFFFF;

// MIB_IPFORWARDROW. Addresses in network byte order; dwForwardMetric1 is the
// route's metric plus its interface's metric.
struct MibIpForwardRow {
  std::uint32_t dwForwardDest = 0;
  std::uint32_t dwForwardMask = 0;
  std::uint32_t dwForwardPolicy = 0;
  std::uint32_t dwForwardNextHop = 0;
  std::uint32_t dwForwardIfIndex = 0;
  std::uint32_t dwForwardType = 0;
  std::uint32_t dwForwardProto = 0;
  std::uint32_t dwForwardAge = 0;
  std::uint32_t dwForwardNextHopAS = 0;
  std::uint32_t dwForwardMetric1 = 0;
  std::uint32_t dwForwardMetric2 = kMibIpRouteMetricUnused;
  std::uint32_t dwForwardMetric3 = kMibIpRouteMetricUnused;
  std::uint32_t dwForwardMetric4 = kMibIpRouteMetricUnused;
  std::uint32_t dwForwardMetric5 = kMibIpRouteMetricUnused;
};

// MIB_IPFORWARDTABLE: dwNumEntries rows follow from table on.
struct MibIpForwardTable {
  std::uint32_t dwNumEntries = 0;
  MibIpForwardRow table[1];
};

// Fills the caller's buffer of *size bytes with the IPv4 forwarding table,
// sorted by destination when order is set. With no buffer, or one too small,
// sets *size and returns kErrorInsufficientBuffer; kErrorNoData when the
// table is empty.
std::uint32_t GetIpForwardTable(MibIpForwardTable* table, std::uint32_t* size, bool order);

// The route the system would use for destination (network byte order),
// longest prefix first, then lowest metric; sourceAddress 0 for any.
std::uint32_t GetBestRoute(std::uint32_t destinationAddress, std::uint32_t sourceAddress,
                           MibIpForwardRow* bestRoute);

// Deletes the route that matches the row's destination, mask, next hop and
// interface. Needs administrator rights.
std::uint32_t DeleteIpForwardEntry(const MibIpForwardRow& route);

// IP_ADDRESS_PREFIX.
struct IpAddressPrefix {
  SockaddrInet Prefix;
  std::uint8_t PrefixLength = 0;
};

// MIB_IPFORWARD_ROW2, trimmed.
struct MibIpForwardRow2 {
  std::uint64_t InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  IpAddressPrefix DestinationPrefix;
  SockaddrInet NextHop;
  std::uint32_t Metric = 0;
  std::uint32_t Protocol = 0;
};

// MIB_IPFORWARD_TABLE2: NumEntries rows follow from Table on.
struct MibIpForwardTable2 {
  std::uint32_t NumEntries = 0;
  MibIpForwardRow2 Table[1];
};

// The forwarding table of a family (kAfInet, kAfInet6 or kAfUnspec), in a
// table to release with FreeMibTable.
std::uint32_t GetIpForwardTable2(std::uint16_t family, MibIpForwardTable2** table);
void FreeMibTable(void* memory);

// A table an IP Helper call allocated.
template <class Table>
using UniqueMibTable = Owned<NullableHandleFamily<Table*, FreeMibTable>>;

// MIB_UNICASTIPADDRESS_ROW, trimmed.
struct MibUnicastIpAddressRow {
  SockaddrInet Address;
  std::uint64_t InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint8_t OnLinkPrefixLength = 0;
};

// Sets the row's fields to their defaults (an address to fill in; on-link
// prefix length 255, "unspecified").
void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row);
// Deletes the address from the interface named by InterfaceLuid (or, when
// that is 0, InterfaceIndex). Needs administrator rights.
std::uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);

// MIB_IPINTERFACE_ROW, trimmed.
struct MibIpInterfaceRow {
  std::uint16_t Family = 0;
  std::uint64_t InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  bool UseAutomaticMetric = false;
  std::uint32_t Metric = 0;
  bool Connected = false;
};

// Sets the row's fields to their defaults, before the family and the
// interface are filled in.
void InitializeIpInterfaceEntry(MibIpInterfaceRow* row);
// Reads the interface's entry for row->Family, the interface named by
// InterfaceLuid (or, when that is 0, InterfaceIndex).
std::uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row);
// Writes the row's UseAutomaticMetric and Metric (ignored while the
// automatic metric is on) to the interface named as for the read; the
// interface's other settings stay as they are. Needs administrator rights.
std::uint32_t SetIpInterfaceEntry(const MibIpInterfaceRow& row);

// The interface's GUID (the one its AdapterName spells) from its LUID.
std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid* guid);

// DNS_INTERFACE_SETTINGS of version 1, in Windows' layout. NameServer holds
// the IPv4 servers configured by hand, separated by commas or spaces; it is
// empty (or null) when the interface takes them from DHCP or the network.
// The IPv6 ones are in the NameServer value of the interface's key under
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters\Interfaces
// (platform/registry.h), in the same form.
inline constexpr std::uint32_t kDnsInterfaceSettingsVersion1 = 1;
struct DnsInterfaceSettings {
  std::uint32_t Version = kDnsInterfaceSettingsVersion1;
  std::uint64_t Flags = 0;
  wchar_t* Domain = nullptr;
  wchar_t* NameServer = nullptr;
  wchar_t* SearchList = nullptr;
  std::uint32_t RegistrationEnabled = 0;
  std::uint32_t RegisterAdapterName = 0;
  std::uint32_t EnableLLMNR = 0;
  std::uint32_t QueryAdapterName = 0;
  wchar_t* ProfileNameServer = nullptr;
};

// Reads the DNS settings of the interface; on input only settings->Version
// is set, and Flags is empty (ERROR_INVALID_PARAMETER otherwise). The
// strings it fills are released with FreeInterfaceDnsSettings. Windows has
// the call from Windows 10 version 2004 on; before, it fails with
// ERROR_PROC_NOT_FOUND.
std::uint32_t GetInterfaceDnsSettings(const Guid& interfaceGuid, DnsInterfaceSettings* settings);
void FreeInterfaceDnsSettings(DnsInterfaceSettings* settings);

}  // namespace platform
