#include "engine/network/proxy_sharing_firewall.h"

#include <cstdint>
#include <string>

#include "engine/process/hidden_command.h"

namespace norvane {

void CloseProxySharingFirewall() {
  constexpr std::uint32_t kDeleteTimeoutMs = 1200;
  RunHiddenCommand(
      std::string("netsh advfirewall firewall delete rule name=\"") + kProxySharingRuleName + "\"",
      kDeleteTimeoutMs, false);
}

}  // namespace norvane
