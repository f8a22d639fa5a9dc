// Feeds arbitrary text through the VPN-mode configuration pipeline. Nothing
// may crash or trip a sanitizer, and a text that is valid JSON must still be
// valid JSON after every edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config/client_meta.h"
#include "engine/config/routing_rules.h"
#include "engine/config/xray_config_rewrite.h"
#include "engine/vpn_service.h"
#include "tests/engine/vpn_service_test_peer.h"

namespace {

// nlohmann/json stops reading at a NUL byte, which JSON allows nowhere.
bool IsValidJson(const std::string& text) {
  return text.find('\0') == std::string::npos && nlohmann::json::accept(text);
}

void RequireValid(bool inputValid, const std::string& output) {
  if (inputValid && !IsValidJson(output)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's progress lines would drown the fuzzer's own output.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool valid = IsValidJson(input);

  std::string config = input;
  const norvane::ClientMeta meta = norvane::ParseClientMeta(config);
  RequireValid(valid, config);

  static norvane::VpnService service;
  norvane::VpnServiceTestPeer::PanelHost(service) = meta.panelHost;
  norvane::VpnServiceTestPeer::DirectDomains(service) = meta.directDomains;
  norvane::VpnServiceTestPeer::BlockedApps(service) = meta.blockedApps;
  RequireValid(valid, service.InjectXrayConfig(config));

  const std::string server = norvane::VpnService::ExtractServerAddress(input);

  // The routing rules alone, with values taken from the text itself.
  std::vector<std::string> hosts = meta.bypassSubnets;
  hosts.push_back(meta.panelHost);
  std::string routed = input;
  norvane::InjectRoutingRules(routed, server, hosts, meta.blockedApps);
  RequireValid(valid, routed);

  norvane::ExtractCustomDnsServers(input);
  return 0;
}
