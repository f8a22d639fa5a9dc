/*
 * Reads the adapter list and the IPv4 forwarding table into buffers owned by small wrapper
 * objects, and converts between dotted IPv4 text and 32-bit network-order values. Each wrapper
 * keeps its bytes in a vector of 64-bit words, so the structures cast from its start are aligned.
 * An empty buffer stands for a table that was not read.
 */
#include "engine/network/ip_tables.h"

#include "platform/winsock.h"

namespace norvane {

namespace {

constexpr std::uint32_t kIpv4AdapterFlags = platform::kGaaFlagIncludePrefix |
                                            platform::kGaaFlagSkipDnsServer |
                                            platform::kGaaFlagSkipMulticast;

// Room for size bytes, aligned for the pointers the tables hold.
std::vector<std::uint64_t> BufferOf(std::uint32_t size) {
  // Rounds up to whole words: 13 bytes become 2 words (16 bytes), and a size of 0 gives an empty
  // buffer.
  return std::vector<std::uint64_t>((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
}

}  // namespace

AdapterList AdapterList::Read(std::uint32_t family, std::uint32_t flags, TableRead* outcome) {
  AdapterList list;
  const std::uint32_t read = platform::ReadAdaptersAddresses(family, flags, &list.buffer_);
  if (outcome != nullptr) {
    // A list that outgrew every buffer had its size learnt; any other error
    // tells nothing of it.
    *outcome = read == platform::kNoError               ? TableRead::kRead
               : read == platform::kErrorBufferOverflow ? TableRead::kReadFailed
                                                        : TableRead::kSizeQueryFailed;
  }
  return list;
}

AdapterList ReadIpv4AdapterList() {
  return AdapterList::Read(platform::kAfInet, kIpv4AdapterFlags);
}

const platform::IpAdapterAddresses* AdapterList::First() const& {
  return buffer_.empty() ? nullptr
                         : reinterpret_cast<const platform::IpAdapterAddresses*>(buffer_.data());
}

ForwardTable ForwardTable::Read(TableRead* outcome) {
  ForwardTable table;
  TableRead ignored = TableRead::kRead;
  // With no outcome pointer the same checks run, and the result goes to a local that is dropped.
  TableRead& result = outcome != nullptr ? *outcome : ignored;
  std::uint32_t size = 0;
  // The first call, with no buffer, must answer ERROR_INSUFFICIENT_BUFFER and set size. Any other
  // answer counts as a failed size query.
  if (platform::GetIpForwardTable(nullptr, &size, true) != platform::kErrorInsufficientBuffer) {
    result = TableRead::kSizeQueryFailed;
    return table;
  }
  std::vector<std::uint64_t> buffer = BufferOf(size);
  // If the table grew between the two calls, this read fails and is not retried. buffer_ then
  // stays empty, so Rows gives nothing.
  if (platform::GetIpForwardTable(reinterpret_cast<platform::MibIpForwardTable*>(buffer.data()),
                                  &size, true) != platform::kNoError) {
    result = TableRead::kReadFailed;
    return table;
  }
  result = TableRead::kRead;
  table.buffer_ = std::move(buffer);
  return table;
}

std::span<const platform::MibIpForwardRow> ForwardTable::Rows() const& {
  if (buffer_.empty()) return {};
  const auto* table = reinterpret_cast<const platform::MibIpForwardTable*>(buffer_.data());
  // The span covers dwNumEntries rows from the table's first row, inside the owned buffer.
  return {table->table, table->dwNumEntries};
}

std::uint32_t Ipv4Value(const std::string& dotted) {
  platform::InAddr address;
  if (platform::inet_pton(platform::kAfInet, dotted.c_str(), &address) != 1) return 0;
  return address.S_addr;
}

std::string DottedText(std::uint32_t address) {
  platform::InAddr value;
  value.S_addr = address;
  char text[platform::kInetAddrStrLen] = {};
  if (platform::inet_ntop(platform::kAfInet, &value, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace norvane
