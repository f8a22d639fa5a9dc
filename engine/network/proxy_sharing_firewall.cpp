/*
 * Deletes the proxy-sharing firewall rule by its name through a hidden netsh command, waiting at
 * most the caller's timeout.
 */
#include "engine/network/proxy_sharing_firewall.h"

#include <cstdint>
#include <string>

#include "engine/process/hidden_command.h"

namespace norvane {

void CloseProxySharingFirewall(std::uint32_t timeoutMs) {
  RunHiddenCommand(
      std::string("netsh advfirewall firewall delete rule name=\"") + kProxySharingRuleName + "\"",
      timeoutMs, false);
}

}  // namespace norvane
