// Reading the proxy outbound's traffic counters out of xray's answer to
// "api statsquery".
#pragma once

#include <cstdint>
#include <string>

namespace norvane {

struct TrafficTotals {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

// Sums the "value" of every entry of the "stat" array whose "name" holds
// "outbound>>>proxy>>>traffic>>>uplink" (or "...downlink"). A value may be a
// number or a quoted decimal string, as Xray's printers have written it;
// one missing, or too large for a signed 64-bit number, counts 0. An answer
// without the array gives zeros.
TrafficTotals ParseTrafficStats(const std::string& output);

}  // namespace norvane
