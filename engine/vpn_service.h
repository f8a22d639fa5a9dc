// The VPN-mode engine: one tunnel session at a time, and the state that the
// session's machine-wide changes need in order to be undone.
#pragma once

#include <cstdint>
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

  // Whether the tunnel adapter is listed, in any state.
  static bool IsAdapterPresent();
  // The next hop of the best physical default route, else the first
  // "Default Gateway" of ipconfig's output; empty when neither has one.
  static std::string GetPhysicalGateway();
  // The host itself when it is an IPv4 literal, else its first IPv4 address;
  // empty when it does not resolve.
  static std::string ResolveServerIPv4(const std::string& host);
  // Routes the host's IPv4 addresses ("domain:" and "full:" prefixes
  // stripped) outside the tunnel, recording them in bypass_ips_.
  void AddHostBypassRoute(const std::string& host);
  // Routes every entry of bypass_subnets_ outside the tunnel; these routes
  // outlive the session.
  void AddLanBypassRoutes();
  // Recreates the firewall rule that opens share_proxy_ports_ to the local
  // subnet.
  void OpenProxySharingFirewall();

 private:
  friend struct VpnServiceTestPeer;

  // The gateway for bypass routes: physical_gateway_, found now when empty.
  std::string BypassGateway();

  std::wstring xray_path_;
  std::string server_ip_;
  std::vector<std::string> bypass_ips_;
  std::string panel_host_;
  std::vector<std::string> bypass_subnets_;
  std::vector<std::string> blocked_apps_;
  std::vector<std::string> direct_domains_;
  std::vector<std::int32_t> share_proxy_ports_;
  std::string physical_gateway_;
  std::vector<std::string> custom_dns_servers_;
};
