// The VPN session's life: construction, the synchronous part of a start, the
// ordered stop, the worker's teardown, the network clean-up and the status
// getters. The connect worker itself is in engine/session/.
#include "engine/vpn_service.h"

#include <chrono>
#include <iomanip>
#include <iostream>
#include <system_error>

#include "engine/adapter/wintun_holder.h"
#include "engine/config/client_meta.h"
#include "engine/dns/dns_guard.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/network/bypass_routes.h"
#include "engine/network/proxy_sharing_firewall.h"
#include "engine/network/tunnel_interface.h"
#include "engine/session/delay_probe.h"
#include "engine/session/session_changes.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace norvane {

namespace {

void ReportDiscovery(const std::optional<std::wstring>& path, const char* program) {
  if (path) {
    std::cerr << "VpnService: Found " << program
              << " executable at: " << std::quoted(platform::WideToAnsi(*path)) << std::endl;
  } else {
    std::cerr << "VpnService: WARNING - " << program << " executable not found!" << std::endl;
  }
}

// The start's checks of the files that must lie beside xray.exe; empty when
// all are there.
std::string MissingEngineFiles(const std::wstring& xrayPath) {
  // geoip.dat and geosite.dat are checked before wintun.dll, so when both kinds are missing only
  // the first message is returned.
  const std::wstring folder = ParentPath(xrayPath);
  if (!PathExists(JoinPath(folder, L"geoip.dat")) ||
      !PathExists(JoinPath(folder, L"geosite.dat"))) {
    return "geoip.dat / geosite.dat missing in the xray folder next to norvane.exe.";
  }
  if (!PathExists(JoinPath(folder, L"wintun.dll"))) {
    return "wintun.dll missing in the xray folder next to norvane.exe.";
  }
  return {};
}

}  // namespace

// The executables are looked up here only to report them. Start looks them up again, so files
// placed after construction are still found. Adapter preparation also runs once here, before any
// session.
VpnService::VpnService() {
  const std::optional<std::wstring> xray = FindXrayExecutable();
  xray_path_ = xray.value_or(std::wstring());
  ReportDiscovery(xray, "Xray");
  const std::optional<std::wstring> tun2socks = FindTun2SocksExecutable();
  tun2socks_path_ = tun2socks.value_or(std::wstring());
  ReportDiscovery(tun2socks, "Tun2Socks");
  WintunHolder& holder = WintunHolder::Instance();
  holder.PurgeOrphanAdapters();
  holder.EnsureAdapter();
  holder.RenameNetworkProfiles();
}

VpnService::~VpnService() {
  Stop();
  DeleteIfPresent(temp_config_path_);
}

std::string VpnService::Start(const std::string& config) {
  // A full Stop runs first, so a second Start ends the running session before the new metadata
  // replaces the old.
  Stop();
  config_ = config;
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  bypass_ips_.clear();
  // bypass_ips_ and custom_dns_servers_ are cleared but not filled from the metadata, so they
  // start each session empty.
  custom_dns_servers_.clear();
  ClientMeta meta = ParseClientMeta(config_);
  panel_host_ = std::move(meta.panelHost);
  bypass_subnets_ = std::move(meta.bypassSubnets);
  blocked_apps_ = std::move(meta.blockedApps);
  direct_domains_ = std::move(meta.directDomains);
  share_proxy_ports_ = std::move(meta.shareProxyPorts);
  tunnel_ready_ = false;

  xray_path_ = FindXrayExecutable().value_or(std::wstring());
  tun2socks_path_ = FindTun2SocksExecutable().value_or(std::wstring());
  // Each failed check returns before owns_changes_ or the mark is touched, so this session leaves
  // nothing to undo.
  if (xray_path_.empty()) {
    std::cerr << "Xray executable not found." << std::endl;
    return "xray.exe not found. Place it in the xray folder next to norvane.exe (with geoip.dat "
           "and geosite.dat).";
  }
  if (tun2socks_path_.empty()) {
    std::cerr << "Tun2Socks executable not found." << std::endl;
    return "tun2socks.exe not found. Place it in the xray folder next to norvane.exe (with "
           "wintun.dll).";
  }
  if (std::string missing = MissingEngineFiles(xray_path_); !missing.empty()) return missing;

  // This session undoes its own changes at its stop, whether or not the
  // mark could be made.
  owns_changes_ = true;
  // The result is not checked: a shared or failed hold still lets the session start.
  changes_mark_.Hold();
  running_ = true;
  try {
    connect_thread_ = std::thread(&VpnService::RunConnect, this);
  } catch (const std::system_error& error) {
    running_ = false;
    changes_mark_.Release();
    owns_changes_ = false;
    return "could not start the connect worker: std::thread failed: " +
           std::to_string(error.code().value());
  }
  return {};
}

void VpnService::Stop() {
  // stopping_ makes TearDown return right after ending the children, leaving the rest of the
  // clean-up to this Stop.
  stopping_ = true;
  const auto start = std::chrono::steady_clock::now();
  TerminateChildren();
  // When this object owns no changes and another process's session holds the mark, nothing
  // machine-wide is touched. Only this object's children are ended and its threads joined.
  const bool machineWide = !LeftToAnotherSession();
  if (machineWide) KillStrayEngineProcesses();
  running_ = false;
  tunnel_ready_ = false;
  socks_port_ = 0;
  if (machineWide) {
    DropTunDefaultRoutes();
    ClearTunAddress();
    DnsGuard::Instance().Remove();
    RestoreSmhnrPolicy();
  }
  // The joins come after running_ is false, which ends PollStats' loop within one 100 ms slice.
  if (connect_thread_.joinable()) connect_thread_.join();
  if (stats_thread_.joinable()) stats_thread_.join();
  // The full clean-up repeats the route, address, DNS-guard and policy steps above and clears the
  // session's state; it runs only after both threads have ended.
  if (machineWide) CleanupNetworkConfiguration();
  // The mark is released only after the clean-up, so another process cannot see the machine free
  // while the changes remain.
  changes_mark_.Release();
  owns_changes_ = false;
  DeleteIfPresent(temp_config_path_);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  WriteTunnelLog(
      "Stop completed in " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
      "ms");
  stopping_ = false;
}

bool VpnService::LeftToAnotherSession() const {
  // A session of this object always cleans up. A failed look for the mark also gives false, so the
  // clean-up still runs.
  if (owns_changes_ || !SessionChangesHeldElsewhere()) return false;
  WriteTunnelLog(
      "A VPN session of another process holds its changes; the machine is left as it is");
  return true;
}

void VpnService::ShutdownForService() {
  tunnel_ready_.exchange(false);
  running_.exchange(false);
  // When another process's session holds the changes, only this object's children are ended.
  // Threads are not joined and the mark is not released here.
  if (LeftToAnotherSession()) {
    TerminateChildren();
    return;
  }
  DropTunDefaultRoutes();
  ClearTunAddress();
  TerminateChildren();
  KillStrayEngineProcesses();
  CleanupNetworkConfiguration();
}

void VpnService::TerminateChildren() {
  const std::lock_guard<std::mutex> lock(process_mutex_);
  // tun2socks is ended before xray, the SOCKS proxy it points at.
  for (std::unique_ptr<ChildProcess>* record : {&tun2socks_process_, &xray_process_}) {
    if (*record) {
      (*record)->Terminate();
      // The record is reset under process_mutex_, so a caller that arrives later sees it empty and
      // ends nothing twice.
      record->reset();
    }
  }
}

void VpnService::TearDown() {
  tunnel_ready_ = false;
  TerminateChildren();
  // During a Stop, the stray-process kill and the network clean-up are left to Stop, which decides
  // whether they may run machine-wide.
  if (stopping_) return;
  KillStrayEngineProcesses();
  CleanupNetworkConfiguration();
}

void VpnService::CleanupNetworkConfiguration() {
  std::cerr << "VPN Service: Cleaning up network configuration..." << std::endl;
  UndoNetworkChanges();
  DropTunDefaultRoutes();
  ClearTunAddress();
  DnsGuard::Instance().Remove();
  RestoreSmhnrPolicy();
  // A backup file without anything in memory stays for the next apply or
  // the service's recovery; only the code that put it back deletes it.
  if (!dns_backups_.empty()) RestoreAdapterDnsInBackground();
  // Clearing the session's addresses and lists leaves no session state behind after a clean-up.
  server_ip_.clear();
  bypass_ips_.clear();
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  physical_gateway_.clear();
}

void VpnService::GetTrafficStats(std::uint64_t* up, std::uint64_t* down) {
  const std::lock_guard<std::mutex> lock(traffic_mutex_);
  // A null output pointer is skipped, so a caller may ask for one total only.
  if (up != nullptr) *up = uplink_bytes_;
  if (down != nullptr) *down = downlink_bytes_;
}

bool VpnService::IsTunnelReady() const {
  return tunnel_ready_;
}

int VpnService::GetConnectedServerDelay(const std::string& url) {
  // The port is read once, so a Stop between the check and the probe cannot change it. The value
  // -1 means there is no SOCKS port yet, no session, or a tunnel that is not ready.
  const std::uint16_t port = socks_port_;
  if (port == 0 || !running_ || !tunnel_ready_) return -1;
  return MeasureDelayViaSocks(port, url);
}

void VpnService::SetExitCallback(ExitCallback callback) {
  exit_callback_ = std::move(callback);
}

}  // namespace norvane
