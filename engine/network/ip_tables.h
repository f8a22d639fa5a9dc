// The machine's IP Helper tables as the engine reads them; a table that
// cannot be read reads as an empty one. The forwarding table takes one size
// query and one read, no retry; the adapter list, which grows when an adapter
// comes up, is read as GetAdaptersAddresses' documentation asks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"

namespace norvane {

// How a read of a table went.
enum class TableRead { kRead, kSizeQueryFailed, kReadFailed };

// The adapter list of the family and flags given. A list that outgrew every
// buffer reads as kReadFailed, any other failure as kSizeQueryFailed.
class AdapterList {
 public:
  static AdapterList Read(std::uint32_t family, std::uint32_t flags, TableRead* outcome = nullptr);
  // Null when the list is empty or could not be read. The entries live as
  // long as the list.
  const platform::IpAdapterAddresses* First() const&;
  const platform::IpAdapterAddresses* First() && = delete;

 private:
  std::vector<std::uint64_t> buffer_;
};

// The IPv4 adapter list of the tunnel checks (family AF_INET, flags
// GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER |
// GAA_FLAG_SKIP_MULTICAST).
AdapterList ReadIpv4AdapterList();

// The IPv4 forwarding table, sorted.
class ForwardTable {
 public:
  static ForwardTable Read(TableRead* outcome = nullptr);
  // The rows live as long as the table.
  std::span<const platform::MibIpForwardRow> Rows() const&;
  std::span<const platform::MibIpForwardRow> Rows() && = delete;

 private:
  std::vector<std::uint64_t> buffer_;
};

// A dotted IPv4 text as its 32-bit network-order value (inet_pton); 0 when it
// is none.
std::uint32_t Ipv4Value(const std::string& dotted);
// A 32-bit network-order value as dotted text (inet_ntop).
std::string DottedText(std::uint32_t address);

}  // namespace norvane
