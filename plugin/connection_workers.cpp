// The workers behind "startVless", "stopVless", "restartVless", the delay
// probes and "getVpnTunnelState": each runs on a thread of its own and
// replies on the platform thread when its work is done.
#include "engine/session/delay_probe.h"
#include "facade/vpn_facade.h"
#include "plugin/plugin_config.h"
#include "plugin/tavilo_plugin.h"
#include "plugin/vpn_ipc_client.h"

namespace tavilo {

namespace {

using norvane::ipc::VpnIpcClient;

// The error text for an in-process tunnel session asked for by a process without elevation.
constexpr char kElevationRequired[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when "
    "Norvane asks for elevation.";

// Every successful reply to a connection request carries false.
void Succeed(Result& result) {
  result.Success(Value(false));
}

}  // namespace

// Proxy-only sessions run in this process in every mode: a system proxy
// set by the service would be the service account's, not the user's.
bool TaviloPlugin::StartSession(const std::string& config, bool proxyOnly, bool viaService,
                                std::string* error) {
  // Recorded before the start so that the delay probe, the tunnel-state query and the status ticks
  // know which path the session took.
  session_via_service_ = viaService;
  if (viaService) return VpnIpcClient::StartWithEnsure(config, proxyOnly, error);
  // Set only on the in-process path, so that StopSessions stops the engine here only when this
  // process started one.
  in_process_session_ = true;
  return norvane::VpnFacade::Instance().Start(config, proxyOnly, error);
}

bool TaviloPlugin::ConnectSession(const std::string& config, bool proxyOnly, bool viaService,
                                  const char* portLabel, std::string* error) {
  // The CONNECTING status and a cached running, adapter-present state go out before the start,
  // which can take long, so that a listener or a state query sees the attempt meanwhile.
  SendStatusToUI(FixedStatus("CONNECTING"));
  PublishCachedTunnelState(true, false, true);
  const bool started = StartSession(config, proxyOnly, viaService, error);
  if (!started) {
    // A cleared port makes the connected-delay probe fall back to the in-process engine.
    session_socks_port_ = 0;
  } else if (!proxyOnly) {
    // Only a tunnel session records its SOCKS port; a proxy-only start leaves the earlier value in
    // place.
    session_socks_port_ = ExtractSocksPort(config);
    LogToTunnel(std::string("probe: ") + portLabel +
                " socks port = " + std::to_string(session_socks_port_));
  }
  return started;
}

bool TaviloPlugin::RefuseWithoutElevation(bool viaService, bool proxyOnly,
                                          const SharedResult& result) {
  // Refuses only an in-process tunnel session in a process without elevation; the service and
  // proxy-only paths need none. True means the error reply has already been sent.
  if (viaService || proxyOnly || IsProcessElevated()) return false;
  Reply(result, [](Result& answer) { answer.Error("ELEVATION_REQUIRED", kElevationRequired); });
  return true;
}

void TaviloPlugin::EndAttempt(const SharedResult& result, const char* code,
                              const std::string& message) {
  // Clears the active flag, the UI status and the cached state before the error reply, so that the
  // caller sees them already cleared when the reply arrives.
  vpn_active_ = false;
  SendStatusToUI(FixedStatus("DISCONNECTED"));
  PublishCachedTunnelState(false, false, false);
  Reply(result, [code, message](Result& answer) { answer.Error(code, message); });
}

void TaviloPlugin::StopSessions(bool serviceInstalled) {
  // With the service installed its session is stopped, and the engine here only if this process
  // started one; the exchange clears that flag so the engine is stopped once. Without the service
  // the engine is always stopped.
  if (serviceInstalled) VpnIpcClient::Stop(nullptr);
  if (!serviceInstalled || in_process_session_.exchange(false))
    norvane::VpnFacade::Instance().Stop();
}

void TaviloPlugin::StartVlessWorker(std::string config, bool proxyOnly, std::uint64_t generation,
                                    SharedResult result) {
  // Overtaken before it began: the later stop or restart has sent its own
  // events, and a start now could only undo what that one did.
  if (op_generation_ != generation) {
    LogMessage("Start aborted: disconnect requested during connect");
    Reply(result, [](Result& answer) { answer.Error("ABORTED", "VPN start cancelled"); });
    return;
  }
  LogMessage("Starting Xray...");
  const bool installed = ShouldUseTunnelService();
  // Only a tunnel session goes through the service; a proxy-only one stays in this process even
  // when the service is installed.
  const bool viaService = installed && !proxyOnly;
  if (RefuseWithoutElevation(viaService, proxyOnly, result)) return;
  std::string error;
  const bool started = ConnectSession(config, proxyOnly, viaService, "session", &error);
  // The lock is taken only after the connect returns, so it is not held while connecting; the
  // generation check and the state written after it then happen under it.
  const std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!started) {
    LogMessage("Xray failed to start: " + error);
    EndAttempt(result, "START_FAILED",
               error.empty() ? "Could not start VPN. Ensure the xray folder is next to norvane.exe."
                             : error);
    return;
  }
  // A generation that moved during the connect means a later stop or restart arrived; the session
  // just started is then stopped and the attempt ends as ABORTED.
  if (op_generation_ == generation) {
    LogMessage("Xray started successfully");
    vpn_active_ = true;
    ipc_fail_count_ = 0;
    PublishCachedTunnelState(true, false, true);
    {
      const std::lock_guard<std::mutex> stats(stats_mutex_);
      // A fresh start counts its connected time from zero; a later tick opens the timing segment
      // once the tunnel is ready.
      ResetConnectedSessionTimer();
    }
    // The status thread is restarted so that its ticks follow this session.
    StopStatusTimer();
    StartStatusTimer();
    Reply(result, Succeed);
    return;
  }
  LogMessage("Start aborted: disconnect requested during connect");
  StopSessions(installed);
  EndAttempt(result, "ABORTED", "VPN start cancelled");
}

// The generation moved when the call arrived.
void TaviloPlugin::StopVlessWorker(SharedResult result) {
  // Joining the status thread first means no tick reads the counters or sends a status after the
  // DISCONNECTED below.
  StopStatusTimer();
  vpn_active_ = false;
  session_socks_port_ = 0;
  {
    const std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearSessionCounters();
  }
  SendStatusToUI(FixedStatus("DISCONNECTED"));
  PublishCachedTunnelState(false, false, false);
  ipc_fail_count_ = 0;
  // Stops by whether the service is in use now, not by how the session was started.
  StopSessions(ShouldUseTunnelService());
  Reply(result, Succeed);
}

void TaviloPlugin::RestartVlessWorker(std::string config, bool proxyOnly, std::uint64_t generation,
                                      SharedResult result) {
  // Read once, so that the stop and the new start below use the same path.
  const bool installed = ShouldUseTunnelService();
  {
    const std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (op_generation_ != generation) {
      LogMessage("Restart aborted: disconnect requested during restart");
      Reply(result, [](Result& answer) { answer.Error("ABORTED", "VPN restart cancelled"); });
      return;
    }
    StopStatusTimer();
    vpn_active_ = false;
    // Only the traffic counters are cleared here; the connected time carries over the restart.
    const std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearTrafficCounters();
  }
  StopSessions(installed);
  LogMessage("Restarting Xray (stop + start)...");
  const bool viaService = installed && !proxyOnly;
  if (RefuseWithoutElevation(viaService, proxyOnly, result)) return;
  std::string error;
  // ConnectSession sends CONNECTING again and publishes a running state before the new start.
  const bool started = ConnectSession(config, proxyOnly, viaService, "restart", &error);
  const std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!started) {
    EndAttempt(result, "START_FAILED", error.empty() ? "Could not restart VPN." : error);
    return;
  }
  if (op_generation_ == generation) {
    vpn_active_ = true;
    ipc_fail_count_ = 0;
    PublishCachedTunnelState(true, false, true);
    {
      const std::lock_guard<std::mutex> stats(stats_mutex_);
      // Closing the open timing segment adds its whole seconds to the total instead of resetting
      // it, so the shown duration carries on; a later ready tick opens a new segment.
      SetConnectedSessionTimerActive(false);
    }
    StopStatusTimer();
    StartStatusTimer();
    Reply(result, Succeed);
    return;
  }
  LogMessage("Restart aborted: disconnect requested during restart");
  // The session just started is stopped below, so its port no longer applies.
  session_socks_port_ = 0;
  StopSessions(installed);
  EndAttempt(result, "ABORTED", "VPN restart cancelled");
}

void TaviloPlugin::ServerDelayWorker(std::string config, std::string url, SharedResult result) {
  // Measures the given configuration on its own, apart from any running session.
  const int delay = norvane::VpnFacade::Instance().GetServerDelay(config, url);
  Reply(result, [delay](Result& answer) { answer.Success(Value(static_cast<int32_t>(delay))); });
}

void TaviloPlugin::ConnectedDelayWorker(std::string url, SharedResult result) {
  // Read once, so that the check and the probe use the same port.
  const std::uint16_t port = session_socks_port_;
  int delay = -1;
  // The probe goes through the session's SOCKS port only when the session was started through the
  // service, the service is still in use and a port was recorded; otherwise the engine here
  // measures.
  if (session_via_service_ && ShouldUseTunnelService() && port != 0) {
    delay = norvane::MeasureDelayViaSocks(port, url);
    if (delay < 0) {
      LogToTunnel("probe: FAILED socks=" + std::to_string(port) + " url=" + url);
    }
  } else {
    delay = norvane::VpnFacade::Instance().GetConnectedServerDelay(url);
  }
  Reply(result, [delay](Result& answer) { answer.Success(Value(static_cast<int32_t>(delay))); });
}

void TaviloPlugin::TunnelStateWorker(SharedResult result) {
  bool running = false;
  bool tunnelReady = false;
  bool adapterPresent = false;
  {
    // A consistent snapshot of the three cached flags.
    const std::lock_guard<std::mutex> lock(state_mutex_);
    running = cached_running_;
    tunnelReady = cached_tunnel_ready_;
    adapterPresent = cached_adapter_present_;
  }
  const bool active = running || vpn_active_;
  // An active session is judged by how it was started; with none, by whether the service would be
  // used.
  const bool viaService = active ? session_via_service_.load() : ShouldUseTunnelService();
  // With no active session and the service in use, the service is asked; if it is not running or
  // the query fails, the cached values stand.
  if (viaService && !active) {
    norvane::ipc::StatusPayload status;
    if (VpnIpcClient::IsServiceRunning() && VpnIpcClient::QueryStatus(&status, nullptr)) {
      running = status.running;
      tunnelReady = status.tunnel;
      adapterPresent = status.running || status.tunnel;
      PublishCachedTunnelState(running, tunnelReady, adapterPresent);
    }
  } else if (!viaService) {
    running = vpn_active_;
    tunnelReady = running && norvane::VpnFacade::Instance().IsTunnelReady();
    adapterPresent = norvane::VpnFacade::Instance().IsAdapterPresent();
    PublishCachedTunnelState(running, tunnelReady, adapterPresent);
  }
  const flutter::EncodableMap state{{Value("running"), Value(running)},
                                    {Value("tunnelReady"), Value(tunnelReady)},
                                    {Value("adapterPresent"), Value(adapterPresent)}};
  Reply(result, [state](Result& answer) { answer.Success(Value(state)); });
}

}  // namespace tavilo
