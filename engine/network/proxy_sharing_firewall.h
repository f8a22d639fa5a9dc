// The Windows Firewall rule that opens the shared proxy ports to the local
// subnet while a session runs (VpnService::OpenProxySharingFirewall).
#pragma once

namespace norvane {

inline constexpr char kProxySharingRuleName[] = "Norvane Proxy Sharing";

// Deletes the rule; a rule that does not exist is no failure worth a log
// line.
void CloseProxySharingFirewall();

}  // namespace norvane
