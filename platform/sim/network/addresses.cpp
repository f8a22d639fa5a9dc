// Address text of the simulated network. Parsing is strict (dotted decimal
// with four parts of 0 to 255; IPv6 as inet_pton reads it), since the
// documents and the sim's tools must agree on one form.
#include <arpa/inet.h>

#include <bit>
#include <charconv>

#include "platform/sim/network.h"

namespace platform::sim {

// The first octet sits in the top byte, so 0xC0A80117 formats as 192.168.1.23.
std::string FormatIpv4(Ipv4Address address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
  Ipv4Address address = 0;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // Each part must begin with a digit, which refuses empty parts and signs before from_chars
    // runs.
    if (at == end || *at < '0' || *at > '9') return std::nullopt;
    unsigned value = 0;
    const auto [next, result] = std::from_chars(at, end, value);
    // Values too large for unsigned fail in from_chars, and the three-digit cap refuses padded
    // forms such as "0001" while still accepting "010" as 10.
    if (result != std::errc() || value > 255 || next - at > 3) return std::nullopt;
    address = (address << 8) | value;
    at = next;
  }
  if (at != end) return std::nullopt;
  return address;
}

std::string FormatIpv6(const Ipv6Address& address) {
  // inet_ntop writes the compressed form, so the loopback address formats as "::1".
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
  Ipv6Address address{};
  // The copy supplies the terminating null that inet_pton needs and a string_view does not
  // guarantee.
  const std::string terminated(text);
  if (::inet_pton(AF_INET6, terminated.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::string FormatIp(const IpAddress& address) {
  if (const Ipv4Address* ipv4 = std::get_if<Ipv4Address>(&address)) return FormatIpv4(*ipv4);
  return FormatIpv6(std::get<Ipv6Address>(address));
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (const std::optional<Ipv4Address> ipv4 = ParseIpv4(text)) return *ipv4;
  if (const std::optional<Ipv6Address> ipv6 = ParseIpv6(text)) return *ipv6;
  return std::nullopt;
}

std::optional<std::uint32_t> ParseDecimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: an empty text, a sign, trailing characters or a value above the
  // uint32 range give nullopt.
  if (text.empty() || result != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

Ipv4Address MaskOfPrefix(int prefixLength) {
  // The ends are clamped because shifting by 32 would be undefined; inside the range, 24 gives
  // ~0xFF = 0xFFFFFF00.
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefixLength)) - 1);
}

std::optional<int> PrefixOfMask(Ipv4Address mask) {
  const int ones = std::popcount(mask);
  // Only contiguous masks pass: 0xFF00FF00 has 16 ones, but MaskOfPrefix(16) is 0xFFFF0000, so it
  // gives nullopt.
  if (MaskOfPrefix(ones) != mask) return std::nullopt;
  return ones;
}

}  // namespace platform::sim
