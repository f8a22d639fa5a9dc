// Tests set and read the session members of VpnService through this peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/vpn_service.h"

namespace norvane {

// Each accessor returns a reference to the service's own member, so a test's assignment lands
// directly in that service and later service calls see it. IsRunning and SocksPort take a const
// service and return copies, for reading only.
struct VpnServiceTestPeer {
  static std::wstring& XrayPath(VpnService& service) { return service.xray_path_; }
  static std::string& PanelHost(VpnService& service) { return service.panel_host_; }
  static std::vector<std::string>& BlockedApps(VpnService& service) {
    return service.blocked_apps_;
  }
  static std::vector<std::string>& DirectDomains(VpnService& service) {
    return service.direct_domains_;
  }
  static std::vector<std::string>& CustomDnsServers(VpnService& service) {
    return service.custom_dns_servers_;
  }
  static std::string& ServerIp(VpnService& service) { return service.server_ip_; }
  static std::vector<std::string>& BypassIps(VpnService& service) { return service.bypass_ips_; }
  static std::vector<std::string>& BypassSubnets(VpnService& service) {
    return service.bypass_subnets_;
  }
  static std::vector<std::int32_t>& ShareProxyPorts(VpnService& service) {
    return service.share_proxy_ports_;
  }
  static std::string& PhysicalGateway(VpnService& service) { return service.physical_gateway_; }
  static bool IsRunning(const VpnService& service) { return service.running_; }
  static std::uint16_t SocksPort(const VpnService& service) { return service.socks_port_; }
  static std::wstring& Tun2SocksPath(VpnService& service) { return service.tun2socks_path_; }
  static std::wstring& TempConfigPath(VpnService& service) { return service.temp_config_path_; }
  // Returned by reference so a test can seed saved DNS entries before calling
  // RecoverPendingDnsBackup below, or read what a step left in them.
  static std::vector<DnsBackupEntry>& DnsBackups(VpnService& service) {
    return service.dns_backups_;
  }
  // Both forward to the service's member functions, letting a test run that single step on its own
  // after seeding state through the accessors above.
  static void RecoverPendingDnsBackup(VpnService& service) { service.RecoverPendingDnsBackup(); }
  static void AddServerRoutes(VpnService& service, const std::string& address) {
    service.AddServerRoutes(address);
  }
  // The service's record of network changes, returned by reference so a test can inspect or seed
  // it.
  static NetworkChanges& Changes(VpnService& service) { return service.network_changes_; }
};

}  // namespace norvane
