// Rewriting the Xray configuration for VPN mode; the entry points are
// VpnService::InjectXrayConfig and VpnService::ExtractServerAddress.
#pragma once

#include <string>
#include <vector>

namespace norvane {

// The configuration's own IPv4 DNS servers, in order, without duplicates and
// without the public resolvers 8.8.8.8, 1.1.1.1, 8.8.4.4 and 1.0.0.1.
std::vector<std::string> ExtractCustomDnsServers(const std::string& config);

}  // namespace norvane
