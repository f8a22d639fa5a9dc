// Routes that keep destinations outside the tunnel: the physical default
// gateway and uplink, and host and LAN bypass routes through it. The VpnService members of this
// family are in engine/network/vpn_service_network.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/network/network_changes.h"
#include "platform/iphlpapi.h"

namespace norvane {

// route ADD {address} MASK 255.255.255.255 {gateway} METRIC 1
std::string HostRouteCommand(const std::string& address, const std::string& gateway);
// The route that command adds, as the network changes record keeps it.
RecordedRoute HostRoute(const std::string& address, const std::string& gateway);

// The best IPv4 default route that is not the tunnel's: lowest metric, the
// first row of the sorted table on a tie; none when the table cannot be read.
std::optional<platform::MibIpForwardRow> FindBestPhysicalDefaultRoute();

// "gateway|ifIndex" of the best physical default route (192.168.1.1|12), or
// empty.
std::string GetPhysicalUplinkFingerprint();

// The first "Default Gateway" address in ipconfig's output that is not the
// tunnel's own gateway (a tunnel with a default route lists 10.0.85.1 too);
// empty when there is none.
std::string GatewayFromIpconfigText(const std::string& ipconfigOutput);

// "%u.%u.%u.%u" of a prefix length: 0 or below all zero, 33 and above all
// ones.
std::string PrefixLengthToMask(int prefixLength);

// A client-meta bypass subnet ("address" or "address/prefix") read for its
// route: the destination and mask, or why it gets none.
struct LanBypassSubnet {
  enum class Verdict { kRoute, kMalformed, kNotIpv4 };
  Verdict verdict = Verdict::kRoute;
  std::string destination;
  std::string mask;
};
LanBypassSubnet ParseLanBypassSubnet(const std::string& entry);

// Why a LAN bypass subnet must get no route of its own, or empty: a subnet
// that covers every address, or one that overlaps (as superset, subset or
// the same) an on-link subnet of an interface other than the tunnel's. The
// delete that precedes the add would take the machine's own routes to that
// network, and the add would shadow them, also after the session.
std::string LanBypassConflict(const std::string& destination, const std::string& mask);

}  // namespace norvane
