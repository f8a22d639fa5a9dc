// The VPN-mode engine: one tunnel session at a time, and the state that the
// session's machine-wide changes need in order to be undone.
#pragma once

#include <string>
#include <vector>

class VpnService {
 public:
  VpnService() = default;
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  // The session's configuration (client meta already removed) rewritten for
  // VPN mode; records the configuration's own DNS servers on the way.
  std::string InjectXrayConfig(const std::string& config);
  // The VPN server's host, without port or brackets; empty when none is found.
  static std::string ExtractServerAddress(const std::string& config);
  // Runs the session's xray with `arguments`; true when it ended within its
  // time limit, with standard output and standard error in `output`.
  bool RunXrayCaptured(const std::string& arguments, std::string* output);

 private:
  friend struct VpnServiceTestPeer;

  std::wstring xray_path_;
  std::string panel_host_;
  std::vector<std::string> blocked_apps_;
  std::vector<std::string> direct_domains_;
  std::vector<std::string> custom_dns_servers_;
};
