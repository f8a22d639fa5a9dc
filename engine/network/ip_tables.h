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

// The IPv4 adapter list of the tunnel checks (family AF_INET, flags
// GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER |
// GAA_FLAG_SKIP_MULTICAST).
class Ipv4AdapterList {
 public:
  static Ipv4AdapterList Read();
  // Null when the list is empty or could not be read. The entries live as
  // long as the list.
  const platform::IpAdapterAddresses* First() const&;
  const platform::IpAdapterAddresses* First() && = delete;

 private:
  std::vector<std::uint64_t> buffer_;
};

// How a read of the forwarding table went.
enum class TableRead { kRead, kSizeQueryFailed, kReadFailed };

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
