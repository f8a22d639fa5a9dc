// The delay of one HTTP HEAD request to a probe URL through a local SOCKS
// port of xray, as proxy-only mode measures it.
#pragma once

#include <cstdint>
#include <string>

namespace norvane {

// Milliseconds (at least 1) for the request and its response (any status)
// through the SOCKS proxy on 127.0.0.1:socksPort; -1 when the URL cannot be
// split or the probe failed. The URL is split by WinHTTP; each network phase
// is bounded by 8000 ms.
int ProbeSocksDelay(std::uint16_t socksPort, const std::string& url);

}  // namespace norvane
