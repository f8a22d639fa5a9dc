// Runs the engine's pieces that exist so far on one configuration, on the
// machine it runs on (the simulated host on Linux): strips the client meta,
// rewrites the configuration for VPN mode, has xray test the result, runs a
// hidden command, and logs each step to the tunnel log.
// Usage: engine_demo CONFIG.json XRAY_EXE_WINDOWS_PATH
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/client_meta.h"
#include "engine/hidden_command.h"
#include "engine/tunnel_log.h"
#include "engine/vpn_service.h"
#include "engine/xray_capture.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tests/engine/vpn_service_test_peer.h"

namespace {

const wchar_t kRewrittenPath[] = L"C:\\ProgramData\\Norvane\\demo_vpn_config.json";

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

// What the connect sequence copies from the client meta into the session
// members that the rewriting reads; the demo starts no session and sets them
// through the members' test peer.
void HandOverClientMeta(const ClientMeta& meta, VpnService& service) {
  VpnServiceTestPeer::PanelHost(service) = meta.panelHost;
  VpnServiceTestPeer::BypassSubnets(service) = meta.bypassSubnets;
  VpnServiceTestPeer::BlockedApps(service) = meta.blockedApps;
  VpnServiceTestPeer::DirectDomains(service) = meta.directDomains;
  VpnServiceTestPeer::ShareProxyPorts(service) = meta.shareProxyPorts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: engine_demo CONFIG.json XRAY_EXE_WINDOWS_PATH\n";
    return 2;
  }
  std::string config;
  if (!ReadWholeFile(argv[1], &config)) {
    std::cerr << "engine_demo: cannot read " << argv[1] << "\n";
    return 1;
  }

  const ClientMeta meta = ParseClientMeta(config);
  std::cout << "client meta: panel host '" << meta.panelHost << "', " << meta.blockedApps.size()
            << " blocked apps, " << meta.directDomains.size() << " direct domains\n";

  VpnService service;
  HandOverClientMeta(meta, service);
  const std::string rewritten = service.InjectXrayConfig(config);
  std::ofstream(platform::HostPath(kRewrittenPath), std::ios::binary) << rewritten;
  std::cout << "rewritten configuration: " << rewritten.size() << " bytes at "
            << platform::WideToAnsi(kRewrittenPath) << "\n";

  std::string output;
  const bool ended = RunXrayCapturedProcess(
      platform::AnsiToWide(argv[2]),
      "run -test -config \"" + platform::WideToAnsi(kRewrittenPath) + "\"", &output);
  const bool configurationOk = output.find("Configuration OK") != std::string::npos;
  std::cout << "xray configuration test" << (ended ? "" : " (timed out)") << ":\n" << output;
  WriteTunnelLog(std::string("demo: xray test ") + (configurationOk ? "passed" : "failed"));

  const bool flushed = RunHiddenCommand("exit 0", 15000, true);
  WriteTunnelLog(std::string("demo: hidden command ") + (flushed ? "succeeded" : "failed"));
  return configurationOk ? 0 : 1;
}
