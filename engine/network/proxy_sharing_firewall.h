// The Windows Firewall rule that opens the shared proxy ports to the local
// subnet while a session runs (VpnService::OpenProxySharingFirewall).
#pragma once

#include <cstdint>

namespace norvane {

inline constexpr char kProxySharingRuleName[] = "Norvane Proxy Sharing";

// The connect's delete of a rule an earlier session may have left.
inline constexpr std::uint32_t kStaleRuleDeleteTimeoutMs = 1200;
// The delete of a rule a session's record names, which nothing else
// removes: it may take as long as the add.
inline constexpr std::uint32_t kRecordedRuleDeleteTimeoutMs = 15000;

// Deletes the rule; a rule that does not exist is no failure worth a log
// line.
void CloseProxySharingFirewall(std::uint32_t timeoutMs = kStaleRuleDeleteTimeoutMs);

}  // namespace norvane
