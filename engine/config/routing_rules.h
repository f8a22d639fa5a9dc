// The Xray routing rules of VPN mode: the statistics API, the VPN server,
// the panel host and direct domains, the excluded programs and the forced DNS
// servers leave directly; everything else goes to the "proxy" outbound.
#pragma once

#include <string>
#include <vector>

namespace norvane {

// Puts the rules in front of the configuration's own routing. False when
// there is nothing to route (all three inputs empty) or no place to put them;
// the text is then unchanged.
bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& hosts,
                        const std::vector<std::string>& blockedApps);

// One rule per non-empty host: keyed "ip" for an IPv4 literal, else "domain".
std::string BuildDirectHostRules(const std::vector<std::string>& hosts);

// One rule per program, by its file name (after the last '\' or '/').
std::string BuildProcessBypassRules(const std::vector<std::string>& apps);

}  // namespace norvane
