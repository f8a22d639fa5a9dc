// The tunnel's fixed values, named once for the whole engine: the adapter's
// name, its address, the public resolvers that xray uses and that stay
// outside the tunnel, the address of the core's statistics API, and the local
// ports a configuration is taken to use when it names none. Other forms of
// them (wide, JSON, numeric) are derived here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

inline constexpr char kTunAdapterName[] = "Norvane";
inline constexpr char kTunAddress[] = "10.0.85.2";
inline constexpr char kTunMask[] = "255.255.255.0";
inline constexpr char kTunGateway[] = "10.0.85.1";

inline constexpr std::array<std::string_view, 2> kForcedDnsServers = {"8.8.8.8", "1.1.1.1"};

inline constexpr char kStatsApiHost[] = "127.0.0.1";
inline constexpr std::uint16_t kStatsApiPort = 10086;

// The SOCKS inbound's port and proxy-only mode's API port when the
// configuration names none.
inline constexpr std::uint16_t kDefaultSocksPort = 10807;
inline constexpr std::uint16_t kDefaultApiPort = 10085;

namespace tunnel_values_detail {

template <std::size_t N>
constexpr std::array<wchar_t, N> Widened(const char (&ascii)[N]) {
  std::array<wchar_t, N> wide{};
  for (std::size_t i = 0; i < N; ++i) wide[i] = static_cast<wchar_t>(ascii[i]);
  return wide;
}

}  // namespace tunnel_values_detail

// The adapter's name as the wide-character calls take it, NUL-terminated.
inline constexpr std::array<wchar_t, sizeof kTunAdapterName> kTunAdapterNameWide =
    tunnel_values_detail::Widened(kTunAdapterName);

// A dotted IPv4 text of four decimal parts as a host-order number; 0 for
// anything else.
constexpr std::uint32_t Ipv4HostOrder(std::string_view dotted) {
  std::uint32_t value = 0;
  std::uint32_t part = 0;
  int parts = 1;
  bool digits = false;
  for (const char c : dotted) {
    if (c == '.' && digits && parts < 4) {
      value = (value << 8) | part;
      part = 0;
      digits = false;
      ++parts;
    } else if (c >= '0' && c <= '9' && part * 10 + static_cast<std::uint32_t>(c - '0') <= 255) {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
      digits = true;
    } else {
      return 0;
    }
  }
  return parts == 4 && digits ? (value << 8) | part : 0;
}

// The forced servers as a JSON array of strings, the items joined by the
// separator: ["8.8.8.8","1.1.1.1"] with ",".
std::string ForcedDnsServersJson(std::string_view separator);
// The forced servers joined by the separator: 8.8.8.8/1.1.1.1 with "/".
std::string ForcedDnsServersJoined(std::string_view separator);

// "127.0.0.1:10086".
std::string StatsApiServer();

}  // namespace norvane
