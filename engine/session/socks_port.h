// The local SOCKS port of the user's configuration, which tun2socks is
// pointed at and the connected-server probe goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tunnel_values.h"

namespace norvane {

// The searches for a SOCKS inbound's port, in the order they are tried.
enum class SocksPortSearch {
  // The first "port" after a "tag" of "in_proxy", "socks-in" or "socks".
  kTagged,
  // A "port" at most 500 characters after "protocol": "socks".
  kProtocolThenPort,
  // A "port" at most 300 characters before "protocol": "socks".
  kPortThenProtocol,
};

// The digits of the port that one search finds over the whole text, without
// recursion however long the text; none when the search finds nothing.
std::optional<std::string_view> FindSocksPortDigits(std::string_view config,
                                                    SocksPortSearch search);

struct SocksPortFinding {
  std::uint16_t port = kDefaultSocksPort;
  // The standard-error line that says how it was found.
  std::string line;
};

// Tries the three searches in order and falls back to 10807. The port is the
// low 16 bits of the digits; digits beyond a 32-bit integer make that search
// find nothing.
SocksPortFinding FindSocksPort(const std::string& config);

}  // namespace norvane
