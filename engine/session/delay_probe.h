// The delay of one HTTP HEAD request to a probe URL sent through a local
// SOCKS inbound of xray, that is, through the connected VPN server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvane {

// A probe URL split by hand: "https://" (the default, also for a URL with no
// scheme) or "http://", written in lower case, then the host, an optional
// ":port" and the path ("/" when there is none).
struct ProbeTarget {
  bool secure = true;
  std::string host;
  std::uint16_t port = 443;
  std::string path = "/";
};

// None for an empty host, or a port that is not a number from 1 to 65535
// (read as std::stoi reads it: leading blanks and a sign taken, trailing
// text ignored).
std::optional<ProbeTarget> ParseProbeUrl(const std::string& url);

// Milliseconds, at least 1, for the request and its response (any status)
// through the SOCKS proxy on 127.0.0.1:socksPort; -1 when the probe failed.
// Port 0 gives -1 without any network activity. Blocks for the probe; each
// network phase is bounded by 5000 ms.
int MeasureDelayViaSocks(std::uint16_t socksPort, const std::string& url);

// The same request to the target that split gives once the WinHTTP session
// is open (none: -1), each network phase bounded by phaseTimeoutMs.
int DelayThroughSocks(std::uint16_t socksPort,
                      const std::function<std::optional<ProbeTarget>()>& split, int phaseTimeoutMs);

}  // namespace norvane
