// The local SOCKS port of the user's configuration, which tun2socks is
// pointed at and the connected-server probe goes through.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tunnel_values.h"

namespace norvane {

struct SocksPortFinding {
  std::uint16_t port = kDefaultSocksPort;
  // The standard-error line that says how it was found.
  std::string line;
};

// Tries, over the whole text and in this order: the first "port" after a
// "tag" of "in_proxy", "socks-in" or "socks"; a "port" at most 500
// characters after "protocol": "socks"; a "port" at most 300 characters
// before it. Falls back to 10807. The port is the low 16 bits of the digits;
// digits beyond a 32-bit integer make that search find nothing.
SocksPortFinding FindSocksPort(const std::string& config);

}  // namespace norvane
