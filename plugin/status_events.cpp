// Status events on "tavilo/status" and the status thread that sends one
// about every second while a session is established.
#include <chrono>
#include <exception>
#include <thread>

#include "facade/vpn_facade.h"
#include "plugin/tavilo_plugin.h"
#include "plugin/vpn_ipc_client.h"

namespace tavilo {

namespace {

using norvane::ipc::VpnIpcClient;

// Consecutive failed service queries tolerated while the service process runs: the first two only
// skip the tick, and the third, or any failure once the service is gone, ends the session.
constexpr int kTolerableIpcFailures = 3;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Monotonic time in nanoseconds, so that clock changes do not bend the connected duration.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Log text of a status list; an element that is not a string shows as "?".
std::string ListText(const std::vector<Value>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    const auto* element = std::get_if<std::string>(&list[i]);
    text += element != nullptr ? *element : "?";
  }
  return text + "]";
}

// The six-element status event: seconds connected, up rate, down rate, up total, down total, then
// the state word, each number as decimal text.
std::vector<Value> StatusList(std::int64_t seconds, std::int64_t upRate, std::int64_t downRate,
                              std::int64_t up, std::int64_t down, const char* word) {
  return {Value(std::to_string(seconds)),  Value(std::to_string(upRate)),
          Value(std::to_string(downRate)), Value(std::to_string(up)),
          Value(std::to_string(down)),     Value(word)};
}

}  // namespace

// A status event with all five numbers "0", sent when there are no session figures to report.
std::vector<Value> FixedStatus(const char* word) {
  return {Value("0"), Value("0"), Value("0"), Value("0"), Value("0"), Value(word)};
}

std::unique_ptr<flutter::StreamHandlerError<Value>> TaviloPlugin::OnStatusListen(
    const Value* /*arguments*/, std::unique_ptr<flutter::EventSink<Value>>&& events) {
  LogMessage("EventChannel listener connected");
  {
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    // Replaced under sink_mutex_, which every send holds, so no send uses a sink being swapped.
    status_sink_ = std::move(events);
  }
  const char* word = "DISCONNECTED";
  bool cachedRunning = false;
  {
    const std::lock_guard<std::mutex> lock(state_mutex_);
    // A cached running state gives the word with no query.
    if (cached_running_) {
      cachedRunning = true;
      word = cached_tunnel_ready_ ? "CONNECTED" : "CONNECTING";
    }
  }
  // Otherwise the service is asked when it would be used, and its answer also refreshes the cache;
  // a failed query leaves DISCONNECTED.
  if (!cachedRunning && ShouldUseTunnelService()) {
    norvane::ipc::StatusPayload status;
    if (VpnIpcClient::QueryStatus(&status, nullptr)) {
      word = status.tunnel ? "CONNECTED" : status.running ? "CONNECTING" : "DISCONNECTED";
      PublishCachedTunnelState(status.running, status.tunnel, status.running || status.tunnel);
    }
  } else if (!cachedRunning && vpn_active_) {
    word = norvane::VpnFacade::Instance().IsTunnelReady() ? "CONNECTED" : "CONNECTING";
  }
  LogMessage(std::string("Sending initial ") + word + " status");
  // Sent at once through the new sink rather than posted with RunOnUIThread.
  SendOnPlatformThread(FixedStatus(word));
  return nullptr;
}

std::unique_ptr<flutter::StreamHandlerError<Value>> TaviloPlugin::OnStatusCancel(
    const Value* /*arguments*/) {
  LogMessage("EventChannel listener disconnected");
  const std::lock_guard<std::mutex> lock(sink_mutex_);
  status_sink_.reset();
  return nullptr;
}

void TaviloPlugin::SendOnPlatformThread(const std::vector<Value>& list) {
  const std::lock_guard<std::mutex> lock(sink_mutex_);
  // With no listener the event is dropped.
  if (status_sink_) status_sink_->Success(Value(flutter::EncodableList(list)));
}

// The event leaves from the platform thread, in the order of the calls.
void TaviloPlugin::SendStatusToUI(const std::vector<Value>& list) {
  // The list is captured by copy, so the task does not depend on the caller's vector, which may be
  // gone by the time it runs.
  RunOnUIThread([this, list] {
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!status_sink_) {
      LogMessage("Warning: status_sink_ is null, cannot send status");
      return;
    }
    // A send that throws is logged and goes no further than this posted task.
    try {
      const std::string text = ListText(list);
      status_sink_->Success(Value(flutter::EncodableList(list)));
      LogMessage("Status sent successfully: " + text);
    } catch (const std::exception& error) {
      LogMessage(std::string("Error sending status: ") + error.what());
    } catch (...) {
      LogMessage("Unknown error sending status");
    }
  });
}

void TaviloPlugin::PublishCachedTunnelState(bool running, bool tunnelReady, bool adapterPresent) {
  const std::lock_guard<std::mutex> lock(state_mutex_);
  cached_running_ = running;
  cached_tunnel_ready_ = tunnelReady;
  cached_adapter_present_ = adapterPresent;
}

void TaviloPlugin::SetConnectedSessionTimerActive(bool active) {
  SetConnectedSessionTimerActive(active, SteadyNow());
}

// Opens a segment at now if none is open; closing adds its whole seconds to the total and marks
// none open with zero. Example: open at 5,000,000,000 ns and close at 7,900,000,000 ns adds 2, as
// the 0.9 s is dropped.
void TaviloPlugin::SetConnectedSessionTimerActive(bool active, std::int64_t now) {
  if (active) {
    if (connected_since_ == 0) connected_since_ = now;
    return;
  }
  if (connected_since_ == 0) return;
  connected_total_sec_ += (now - connected_since_) / kNanosPerSecond;
  if (connected_total_sec_ < 0) connected_total_sec_ = 0;
  connected_since_ = 0;
}

void TaviloPlugin::ClearSessionCounters() {
  ResetConnectedSessionTimer();
  ClearTrafficCounters();
}

void TaviloPlugin::ClearTrafficCounters() {
  last_up_bytes_ = 0;
  last_down_bytes_ = 0;
  up_rate_ = 0;
  down_rate_ = 0;
}

void TaviloPlugin::ResetConnectedSessionTimer() {
  connected_total_sec_ = 0;
  connected_since_ = 0;
}

// Example: a total of 10 with a segment open since 3,500,000,000 ns and now at 6,000,000,000 ns
// gives 10 + 2 = 12.
std::int64_t TaviloPlugin::CurrentConnectedDurationSec(std::int64_t now) const {
  std::int64_t seconds = connected_total_sec_;
  if (connected_since_ != 0) seconds += (now - connected_since_) / kNanosPerSecond;
  return seconds < 0 ? 0 : seconds;
}

// The session ended without the plugin asking; stats_mutex_ held.
void TaviloPlugin::EndSessionInUI() {
  vpn_active_ = false;
  // The connected time is reset, but the traffic counters are kept.
  ResetConnectedSessionTimer();
  PublishCachedTunnelState(false, false, false);
  SendStatusToUI(FixedStatus("DISCONNECTED"));
}

void TaviloPlugin::UpdateStatus() {
  {
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    // A tick does nothing without a listener or an active session.
    if (!status_sink_ || !vpn_active_) return;
  }
  // Held for the rest of the tick, which covers EndSessionInUI's precondition and keeps the
  // counters from being cleared during the tick.
  const std::lock_guard<std::mutex> stats(stats_mutex_);
  const std::int64_t now = SteadyNow();
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool tunnelReady = false;
  bool running = true;
  bool adapterPresent = true;
  if (session_via_service_) {
    norvane::ipc::StatusPayload status;
    if (!VpnIpcClient::QueryStatus(&status, nullptr)) {
      const int failures = ++ipc_fail_count_;
      const bool serviceRuns = VpnIpcClient::IsServiceRunning();
      // A tolerated failure skips this tick, sending nothing and leaving the counters as they
      // were.
      if (failures < kTolerableIpcFailures && serviceRuns) return;
      LogMessage(serviceRuns ? "UpdateStatus: IPC status failed repeatedly"
                             : "UpdateStatus: tunnel service not running");
      ipc_fail_count_ = 0;
      EndSessionInUI();
      // Also stops the loop at its next check.
      status_stop_ = true;
      return;
    }
    ipc_fail_count_ = 0;
    // The service answered that its session is no longer running.
    if (!status.running) return EndSessionInUI();
    up = status.up;
    down = status.down;
    tunnelReady = status.tunnel;
  } else {
    // An in-process session whose engine has ended, also before the start
    // worker took it as established, is over.
    if (!norvane::VpnFacade::Instance().IsRunning()) return EndSessionInUI();
    std::uint64_t engineUp = 0;
    std::uint64_t engineDown = 0;
    norvane::VpnFacade::Instance().GetTrafficStats(&engineUp, &engineDown);
    up = static_cast<std::int64_t>(engineUp);
    down = static_cast<std::int64_t>(engineDown);
    tunnelReady = norvane::VpnFacade::Instance().IsTunnelReady();
    adapterPresent = norvane::VpnFacade::Instance().IsAdapterPresent();
    running = vpn_active_;
  }
  PublishCachedTunnelState(running, tunnelReady, adapterPresent);
  // The segment opens at the tick's own time, so that every later tick's
  // duration counts whole seconds of the same schedule.
  SetConnectedSessionTimerActive(tunnelReady, now);
  const std::int64_t seconds = CurrentConnectedDurationSec(now);
  // Rates are the difference from the previous tick's totals over a tick of about one second;
  // right after a clear the first tick counts the whole total. Example: totals of 5,000 then 7,500
  // give a rate of 2,500.
  up_rate_ = up - last_up_bytes_;
  down_rate_ = down - last_down_bytes_;
  last_up_bytes_ = up;
  last_down_bytes_ = down;
  LogMessage("UpdateStatus: duration=" + std::to_string(seconds) +
             " up=" + std::to_string(up_rate_) + " down=" + std::to_string(down_rate_));
  SendStatusToUI(StatusList(seconds, up_rate_, down_rate_, up, down,
                            tunnelReady ? "CONNECTED" : "CONNECTING"));
}

// Ticks keep to a one-second schedule: the pause after a tick is what is
// left of its second, so that a status request's time does not stretch the
// period. A tick that overruns its second starts the schedule anew.
void TaviloPlugin::StatusTimerLoop() {
  using std::chrono::steady_clock;
  steady_clock::time_point next = steady_clock::now();
  while (!status_stop_ && vpn_active_) {
    UpdateStatus();
    next += std::chrono::seconds(1);
    const steady_clock::time_point now = steady_clock::now();
    // Example: a tick that took 1.3 s leaves next behind now, so the sleep returns at once and the
    // schedule restarts from now.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

void TaviloPlugin::StartStatusTimer() {
  const std::lock_guard<std::mutex> lock(timer_mutex_);
  // Any earlier thread is told to stop and is joined before the new one starts, so only one status
  // thread runs at a time.
  status_stop_ = true;
  if (status_thread_.joinable()) status_thread_.join();
  status_stop_ = false;
  status_thread_ = std::thread([this] { StatusTimerLoop(); });
}

void TaviloPlugin::StopStatusTimer() {
  const std::lock_guard<std::mutex> lock(timer_mutex_);
  status_stop_ = true;
  if (!status_thread_.joinable()) return;
  // A call made on the status thread cannot join itself; it only sets the stop flag, which ends
  // the loop at its next check.
  if (status_thread_.get_id() == std::this_thread::get_id()) {
    LogMessage("StopStatusTimer: skip self-join");
    return;
  }
  status_thread_.join();
}

void TaviloPlugin::OnVpnUnexpectedExit() {
  // The destructor's own stop ends the session: nothing is sent then.
  if (closing_) return;
  // The exchange lets only the first report act, and none at all when no session was active.
  if (!vpn_active_.exchange(false)) return;
  LogMessage("VPN worker exited unexpectedly \u2014 notifying Flutter");
  StopStatusTimer();
  {
    // The counters are cleared after the status thread has been joined, so no tick refills them.
    const std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearSessionCounters();
  }
  PublishCachedTunnelState(false, false, false);
  ipc_fail_count_ = 0;
  SendStatusToUI(FixedStatus("DISCONNECTED"));
}

}  // namespace tavilo
