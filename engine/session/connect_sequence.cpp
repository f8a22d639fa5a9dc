// The connect worker: configuration, xray, tun2socks, the adapter and its
// address, the bypass routes, the tunnel's default route and its check, then
// the watch over both children until the session ends. Every wait gives way
// within one slice when the session stops.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/adapter/wintun_holder.h"
#include "engine/adapter/wintun_names.h"
#include "engine/config/client_meta.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/network/bypass_routes.h"
#include "engine/network/connect_diagnostics.h"
#include "engine/network/network_changes.h"
#include "engine/network/tunnel_interface.h"
#include "engine/process/command_line.h"
#include "engine/process/hidden_command.h"
#include "engine/session/socks_port.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/vpn_service.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace norvane {

namespace {

constexpr std::uint32_t kCommandTimeoutMs = 15000;
constexpr int kAfterXrayStartMs = 1000;
constexpr int kAdapterWaitMs = 20000;
constexpr std::uint32_t kAdapterPollMs = 200;
constexpr int kAfterEnableMs = 400;
constexpr int kAfterAddressMs = 300;
constexpr int kAfterAddressRetryMs = 400;
constexpr int kAfterDefaultRouteMs = 400;
constexpr int kAfterDefaultRouteRetryMs = 500;
constexpr int kAfterReadyMs = 500;
constexpr std::uint32_t kMonitorPeriodMs = 50;
// Every pause is cut into slices of this length, so a stop is noticed within 100 ms.
constexpr int kWaitSliceMs = 100;
// How long an ended child's pumps get to read what it wrote last.
constexpr std::chrono::milliseconds kLastOutputWait(500);

// Calls the exit callback when the worker leaves, by whatever way.
class ExitNotice {
 public:
  explicit ExitNotice(const ExitCallback& callback) : callback_(callback) {}
  ~ExitNotice() {
    if (callback_) callback_();
  }
  ExitNotice(const ExitNotice&) = delete;
  ExitNotice& operator=(const ExitNotice&) = delete;

 private:
  // A reference, so the callback object must outlive the notice.
  const ExitCallback& callback_;
};

void Say(const std::string& line) {
  std::cerr << line << std::endl;
}

void Run(const std::string& command, bool logged) {
  RunHiddenCommand(command, kCommandTimeoutMs, logged);
}

std::string SetAddressCommand(const std::string& adapter) {
  return "netsh interface ip set address name=\"" + adapter +
         "\" source=static addr=" + kTunAddress + " mask=" + kTunMask + " gateway=none";
}

std::string InterfaceMetricCommand(const std::string& adapter) {
  return "netsh interface ipv4 set interface interface=\"" + adapter + "\" metric=1";
}

std::string DefaultRouteCommand(const std::string& adapter) {
  return "netsh interface ip add route 0.0.0.0/0 \"" + adapter + "\" " + kTunGateway + " metric=1";
}

bool IsTunDefaultRouteEffective() {
  return IsTunDefaultRouteWinning() || IsBestRouteViaTun();
}

// The exit code of a child whose record is held and that has ended.
std::optional<std::uint32_t> ExitCodeOfEnded(const std::unique_ptr<ChildProcess>& record) {
  std::uint32_t exitCode = 0;
  // IsRunning is checked first, so a still-active code is never reported as an exit code.
  if (!record || record->IsRunning() || !platform::GetExitCodeProcess(record->process, &exitCode)) {
    return std::nullopt;
  }
  return exitCode;
}

}  // namespace

// Sleeps in slices of at most kWaitSliceMs, checking running_ before each. For example, 1000 ms is
// ten 100 ms slices and 250 ms is 100, 100 and 50. Returns whether the session still runs, so
// callers abort on false.
bool VpnService::SleepWhileRunning(int milliseconds) {
  for (int done = 0; done < milliseconds && running_; done += kWaitSliceMs) {
    platform::Sleep(static_cast<std::uint32_t>(std::min(milliseconds - done, kWaitSliceMs)));
  }
  return running_;
}

// Polls for the adapter every 200 ms. Before each poll it checks both children under
// process_mutex_, and a child that has ended fails the wait at once.
bool VpnService::WaitForAdapter(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running_) return false;
    {
      const std::lock_guard<std::mutex> lock(process_mutex_);
      if (xray_process_ && !xray_process_->IsRunning()) {
        Say("VPN Service: Xray exited before Norvane adapter appeared");
        return false;
      }
      if (tun2socks_process_ && !tun2socks_process_->IsRunning()) {
        Say("VPN Service: Tun2Socks exited before Norvane adapter appeared");
        return false;
      }
    }
    if (!FindNorvaneAdapterName().empty()) return true;
    platform::Sleep(kAdapterPollMs);
  }
  // At the deadline, one last check accepts an adapter found by IsTunAdapterPresent, as long as
  // tun2socks still runs.
  if (!IsTunAdapterPresent()) return false;
  const std::lock_guard<std::mutex> lock(process_mutex_);
  return tun2socks_process_ && tun2socks_process_->IsRunning();
}

void VpnService::RunConnect() {
  // Declared before the try, so the exit callback runs after every return and after the catch
  // below.
  const ExitNotice notice(exit_callback_);
  try {
    if (!StartCore()) {
      running_ = false;
      return;
    }
    // From here on xray runs, so a failed bring-up is torn down before running_ is cleared.
    if (!BringUpTunnel()) {
      TearDown();
      running_ = false;
      return;
    }
    // Returns once running_ is false, having torn down itself unless a stop is underway.
    MonitorChildren();
  } catch (const std::exception& error) {
    // Whatever the worker had set up goes with it, as after any failed step.
    Say(std::string("VPN Service: Connect worker failed: ") + error.what());
    running_ = false;
    TearDown();
  }
}

bool VpnService::StartCore() {
  // xray is given config_ after InjectXrayConfig, while the SOCKS port is later read from the
  // original config_.
  const std::string config = InjectXrayConfig(config_);
  std::wstring written;
  if (!WriteXrayConfigFile(config, &written)) {
    Say("Failed to write Xray config for VPN");
    return false;
  }
  temp_config_path_ = written;
  // The path goes on xray's command line in the ANSI code page. A path that code page cannot carry
  // ends the connect here, with its refusal already reported.
  const std::optional<std::string> configPath = CommandLinePath(temp_config_path_);
  if (!configPath) return false;
  if (!ValidateXrayConfig(*configPath)) {
    // A stop that ended the check leaves nothing to report.
    if (!stopping_) {
      ReportLine("Injected Xray config failed validation",
                 "Injected Xray config failed validation");
    }
    return false;
  }
  if (!StartXray(*configPath)) {
    Say("Failed to start Xray for VPN");
    return false;
  }
  Say("VPN Service: Xray started successfully");
  return true;
}

bool VpnService::BringUpTunnel() {
  // A one-second pause after xray's start, ended early by a stop.
  if (!SleepWhileRunning(kAfterXrayStartMs)) return false;
  Say("VPN Service: Analyzing config to find SOCKS port...");
  const SocksPortFinding socks = FindSocksPort(config_);
  Say(socks.line);
  Say("VPN Service: Xray SOCKS port detected as " + std::to_string(socks.port));
  socks_port_ = socks.port;

  if (!StartTun2Socks(socks.port)) {
    Say("Failed to start Tun2Socks");
    return false;
  }
  // A stop that came while tun2socks was being started ends the bring-up here.
  if (!running_) return false;
  Say("VPN Service: Waiting for Norvane adapter...");
  if (!WaitForAdapter(kAdapterWaitMs)) {
    // A stop that cut the wait short is no failure of the adapter.
    if (running_) {
      ReportLine("VPN Service: Norvane adapter did not appear in time",
                 "Norvane adapter did not appear within 20s");
      ReportEndedChild();
    }
    return false;
  }
  EnableTunInterface();
  if (!running_ || !SleepWhileRunning(kAfterEnableMs)) return false;
  Say("VPN Service: Configuring TUN interface...");
  if (!running_) return false;

  std::string adapter = FindNorvaneAdapterName();
  // Falls back to the fixed adapter name when the lookup finds none, since the netsh commands need
  // a name.
  if (adapter.empty()) adapter = kTunAdapterName;
  // Each step runs only when the previous one succeeded. Any false makes RunConnect tear
  // everything down.
  return ConfigureAddress(adapter) && RouteServerOutside() && AddClientBypasses() &&
         RouteThroughTunnel(adapter) && DeclareReady(adapter);
}

bool VpnService::ConfigureAddress(const std::string& adapter) {
  const std::string command = SetAddressCommand(adapter);
  Say("VPN Service: Executing: " + command);
  Run(command, true);
  if (!SleepWhileRunning(kAfterAddressMs)) return false;
  // When the address has not appeared, set address is run a second time with a longer wait before
  // giving up with diagnostics.
  if (HasTunAddress()) return true;
  WriteTunnelLog(std::string("ERROR: Norvane adapter missing ") + kTunAddress +
                 " after set address");
  Run(command, true);
  if (!SleepWhileRunning(kAfterAddressRetryMs)) return false;
  if (HasTunAddress()) return true;
  ReportEndedChild();
  LogConnectDiagnostics(physical_gateway_, server_ip_);
  return false;
}

bool VpnService::RouteServerOutside() {
  // Adapters that a crashed session left pointing at 127.0.0.1 would make
  // every name below unresolvable.
  RecoverDnsBackupBeforeConnect();
  // Routes and the rule a killed session left, which may name a gateway of
  // another network: what could not be undone stays in this session's
  // record.
  network_changes_ = RecoverNetworkChanges("routes");
  // An empty host or an unresolved address is reported but does not return at once. The check
  // below also needs a physical gateway, which only AddServerRoutes sets.
  const std::string host = ExtractServerAddress(config_);
  std::string address;
  if (host.empty()) {
    ReportLine("VPN Service: WARNING - Could not extract server address from config",
               "WARNING: could not extract server address from config");
  } else {
    Say("VPN Service: Extracting server address: " + host);
    address = ResolveServerIPv4(host);
    if (address.empty()) {
      ReportLine("VPN Service: ERROR - Could not resolve server address",
                 "ERROR: could not resolve VPN server address: " + host);
    } else {
      Say("VPN Service: Resolved server to IP: " + address);
      AddServerRoutes(address);
    }
  }
  // All three are needed. Without a host route to the server via the physical gateway, the
  // tunnel's default route would also take xray's own traffic to the server.
  if (!host.empty() && !address.empty() && !physical_gateway_.empty()) return true;
  WriteTunnelLog("ERROR: server bypass incomplete \u2014 aborting connect");
  ReportEndedChild();
  LogConnectDiagnostics(physical_gateway_, address);
  return false;
}

void VpnService::AddServerRoutes(const std::string& address) {
  const std::string gateway = GetPhysicalGateway();
  if (gateway.empty()) {
    ReportLine("VPN Service: ERROR - Could not find default gateway for bypass route",
               "ERROR: could not detect physical gateway (bypass routes skipped)");
    return;
  }
  physical_gateway_ = gateway;
  ReportLine("VPN Service: Default gateway: " + gateway, "Physical gateway: " + gateway);
  const std::vector<RecordedRoute> serverRoutes = {HostRoute(address, gateway)};
  // Each group of routes is recorded before its commands run and confirmed after them.
  RecordRoutesInPlace(serverRoutes, false);
  // Any existing route to the address is deleted first, with its failure not logged, so the add
  // below does not meet a duplicate.
  Run("route DELETE " + address, false);
  server_ip_ = address;
  const std::string serverRoute = HostRouteCommand(address, gateway);
  Say("VPN Service: Adding bypass route: " + serverRoute);
  Run(serverRoute, true);
  ConfirmAddedRoutes(serverRoutes);
  std::vector<RecordedRoute> dnsRoutes;
  for (const std::string_view server : kForcedDnsServers) {
    dnsRoutes.push_back(HostRoute(std::string(server), gateway));
  }
  RecordRoutesInPlace(dnsRoutes, false);
  for (const std::string_view server : kForcedDnsServers) {
    Run("route DELETE " + std::string(server), false);
  }
  Say("VPN Service: Adding DNS bypass routes...");
  for (const std::string_view server : kForcedDnsServers) {
    Run(HostRouteCommand(std::string(server), gateway), true);
  }
  ConfirmAddedRoutes(dnsRoutes);
}

bool VpnService::AddClientBypasses() {
  // The panel host (or the default one), each direct domain and the LAN ranges get bypass routes.
  // The result only tells whether a stop came meanwhile.
  AddHostBypassRoute(panel_host_.empty() ? std::string(kDefaultPanelHost) : panel_host_);
  for (const std::string& domain : direct_domains_) AddHostBypassRoute(domain);
  AddLanBypassRoutes();
  OpenProxySharingFirewall();
  return running_;
}

bool VpnService::RouteThroughTunnel(const std::string& adapter) {
  const std::string metric = InterfaceMetricCommand(adapter);
  const std::string route = DefaultRouteCommand(adapter);
  Run(metric, true);
  Say("VPN Service: Adding default route: " + route);
  Run(route, true);
  if (!SleepWhileRunning(kAfterDefaultRouteMs)) return false;
  // When the default route is missing or losing, both the metric and the route are re-run once,
  // then checked a final time.
  if (!IsTunDefaultRouteEffective()) {
    WriteTunnelLog("WARNING: default route missing/losing after first netsh add \u2014 retrying");
    Run(metric, true);
    Run(route, true);
    if (!SleepWhileRunning(kAfterDefaultRouteRetryMs)) return false;
  }
  if (IsTunDefaultRouteEffective()) return true;
  WriteTunnelLog("ERROR: IPv4 default via Norvane not winning \u2014 aborting connect");
  ReportEndedChild();
  LogConnectDiagnostics(physical_gateway_, server_ip_);
  return false;
}

bool VpnService::DeclareReady(const std::string& adapter) {
  // An IPv6 default route is only warned about; it does not stop the connect.
  if (HasIpv6DefaultRoute()) {
    WriteTunnelLog("WARNING: IPv6 default route present (possible leak if sites prefer IPv6)");
  }
  // Set before the pause and DNS protection, so the tunnel counts as ready while those still run.
  tunnel_ready_ = true;
  WriteTunnelLog("Norvane tunnel ready (default route verified)");
  LogConnectDiagnostics(physical_gateway_, server_ip_);
  WintunHolder::Instance().RenameNetworkProfiles();
  if (!SleepWhileRunning(kAfterReadyMs) || !running_) return false;
  ApplyDnsLeakProtection(adapter);
  WintunHolder::Instance().RenameNetworkProfiles();
  Say("VPN Service: TUN interface configured and default route added");
  // The statistics thread starts only on full success; MonitorChildren joins it.
  stats_thread_ = std::thread(&VpnService::PollStats, this);
  return true;
}

void VpnService::MonitorChildren() {
  const char* ended = nullptr;
  // Polls both children every 50 ms. The first ended one found, xray before tun2socks, names the
  // report, and running_ is cleared under the same lock.
  while (running_ && ended == nullptr) {
    {
      const std::lock_guard<std::mutex> lock(process_mutex_);
      if (xray_process_ && !xray_process_->IsRunning()) {
        ended = "Xray process exited unexpectedly";
      } else if (tun2socks_process_ && !tun2socks_process_->IsRunning()) {
        ended = "Tun2Socks process exited unexpectedly";
      }
      if (ended != nullptr) {
        ReportLine(ended, ended);
        running_ = false;
      }
    }
    if (ended == nullptr) platform::Sleep(kMonitorPeriodMs);
  }
  // Reported outside the lock, since LastLine may wait up to 500 ms for the pumps.
  if (ended != nullptr) ReportEndedChild();
  tunnel_ready_ = false;
  if (!stopping_) TearDown();
  if (stats_thread_.joinable()) stats_thread_.join();
}

// Picks xray if it has ended, otherwise tun2socks, and reports nothing when neither has. For
// example, tun2socks ending with code 1 after writing "dial failed" gives "Tun2Socks exited with
// code 1, last output: dial failed".
void VpnService::ReportEndedChild() {
  const char* program = "Xray";
  std::shared_ptr<OutputTail> output;
  std::optional<std::uint32_t> exitCode;
  {
    const std::lock_guard<std::mutex> lock(process_mutex_);
    // The exit code and the shared tail are taken under the lock. The wait for the last output
    // comes after its release, so process_mutex_ is not held through it.
    exitCode = ExitCodeOfEnded(xray_process_);
    output = xray_output_;
    if (!exitCode) {
      program = "Tun2Socks";
      exitCode = ExitCodeOfEnded(tun2socks_process_);
      output = tun2socks_output_;
    }
  }
  if (!exitCode) return;
  const std::string lastLine = output ? output->LastLine(kLastOutputWait) : std::string();
  const std::string line = std::string(program) + " exited with code " + std::to_string(*exitCode) +
                           (lastLine.empty() ? ", no output" : ", last output: " + lastLine);
  ReportLine(line, line);
}

}  // namespace norvane
