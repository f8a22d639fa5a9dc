// The one object through which the Flutter application reaches the system:
// the method channel "tavilo", the event channel "tavilo/status", the
// connection workers and the status thread, in service mode or in-process.
#pragma once

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/elevation.h"
#include "plugin/plugin_log.h"
#include "plugin/request_order.h"
#include "plugin/tavilo_export.h"
#include "plugin/ui_window.h"

namespace tavilo {

using Value = flutter::EncodableValue;
using Result = flutter::MethodResult<Value>;
using SharedResult = std::shared_ptr<Result>;

class TaviloPlugin : public flutter::Plugin {
 public:
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  explicit TaviloPlugin(flutter::PluginRegistrarWindows* registrar);
  ~TaviloPlugin() override;
  TaviloPlugin(const TaviloPlugin&) = delete;
  TaviloPlugin& operator=(const TaviloPlugin&) = delete;

  void HandleMethodCall(const flutter::MethodCall<Value>& call, std::unique_ptr<Result> result);

  // Runs the callback on the platform thread, from the window's message
  // loop: every reply and event leaves from there. Nothing runs once the
  // plugin's destruction has begun.
  void RunOnUIThread(std::function<void()> callback);

 private:
  // Method dispatch.
  void HandleStart(const Value* arguments, SharedResult result, bool restart);
  void HandleDelay(const std::string& method, const Value* arguments,
                   std::unique_ptr<Result> result);
  void HandleElevationRestart(Result& result);

  // Connection workers. The generation is the one the call took when it
  // arrived on the platform thread: a stop or restart that arrives later
  // always finds the start it overtakes.
  void StartVlessWorker(std::string config, bool proxyOnly, std::uint64_t generation,
                        SharedResult result);
  void RestartVlessWorker(std::string config, bool proxyOnly, std::uint64_t generation,
                          SharedResult result);
  void StopVlessWorker(SharedResult result);
  void ServerDelayWorker(std::string config, std::string url, SharedResult result);
  void ConnectedDelayWorker(std::string url, SharedResult result);
  void TunnelStateWorker(SharedResult result);
  // The start call of a session and what follows it; false with *error.
  bool StartSession(const std::string& config, bool proxyOnly, bool viaService, std::string* error);
  // Sends CONNECTING, starts and notes the session's SOCKS port.
  bool ConnectSession(const std::string& config, bool proxyOnly, bool viaService,
                      const char* portLabel, std::string* error);
  // An in-process VPN session needs an elevated process: without one, the
  // ELEVATION_REQUIRED reply and true.
  bool RefuseWithoutElevation(bool viaService, bool proxyOnly, const SharedResult& result);
  // A start or restart that did not become a session: DISCONNECTED, idle,
  // and the error reply.
  void EndAttempt(const SharedResult& result, const char* code, const std::string& message);
  // Stops whatever this plugin started, in the service and in-process.
  void StopSessions(bool serviceInstalled);
  void Reply(const SharedResult& result, std::function<void(Result&)> answer);
  // Runs the body on a thread of its own unless the destruction began.
  bool LaunchWorker(std::function<void()> body);
  // Runs a connection worker in the place its request took: a start or
  // restart (awaitsEarlier) once the requests before it have finished.
  void LaunchInOrder(bool awaitsEarlier, std::function<void()> body);

  // Status events and the status thread.
  std::unique_ptr<flutter::StreamHandlerError<Value>> OnStatusListen(
      const Value* arguments, std::unique_ptr<flutter::EventSink<Value>>&& events);
  std::unique_ptr<flutter::StreamHandlerError<Value>> OnStatusCancel(const Value* arguments);
  void SendStatusToUI(const std::vector<Value>& list);
  void SendOnPlatformThread(const std::vector<Value>& list);
  void UpdateStatus();
  void StatusTimerLoop();
  void StartStatusTimer();
  void StopStatusTimer();
  void SetConnectedSessionTimerActive(bool active);
  // The same at the steady-clock time given (nanoseconds).
  void SetConnectedSessionTimerActive(bool active, std::int64_t now);
  void ResetConnectedSessionTimer();
  // The connected time and the traffic fields back to 0; stats_mutex_ held.
  void ClearSessionCounters();
  // The traffic fields alone, which a restart clears while the connected
  // time goes on; stats_mutex_ held.
  void ClearTrafficCounters();
  std::int64_t CurrentConnectedDurationSec(std::int64_t now) const;
  void PublishCachedTunnelState(bool running, bool tunnelReady, bool adapterPresent);
  void EndSessionInUI();
  void OnVpnUnexpectedExit();
  // The engine's exit callback, handed to every plugin of the process.
  static void NotifyUnexpectedExit();
  // Enter and leave the process's plugins: true for the first and the last.
  bool Join();
  bool Leave();
  std::optional<LRESULT> DispatchUiTasks(UINT message);

  // Which lock guards what. Nested locks are taken in this order:
  //   lifecycle_mutex_, timer_mutex_, stats_mutex_, then state_mutex_ or
  //   ui_queue_mutex_;
  // sink_mutex_, workers_mutex_ and request_order_'s lock are taken with
  // none of them held. A holder of timer_mutex_ may join the status thread,
  // which takes sink_mutex_, stats_mutex_, state_mutex_ and ui_queue_mutex_,
  // so no thread takes timer_mutex_ while it holds one of those. The atomics are
  // for any thread; the plain members below are set by the constructor,
  // before any worker or the status thread runs.
  flutter::PluginRegistrarWindows* registrar_ = nullptr;
  std::unique_ptr<flutter::EventChannel<Value>> event_channel_;
  int proc_delegate_id_ = 0;
  unsigned int ui_callback_msg_ = 0;
  std::unique_ptr<UiWindow> ui_window_;

  // A worker's check of op_generation_ against its own and the steps it then
  // takes (the reply, the status timer, the session's end) are one step
  // under this lock. The generation itself moves on the platform thread, when
  // a stop or restart call arrives.
  std::mutex lifecycle_mutex_;
  std::atomic<std::uint64_t> op_generation_{0};
  RequestOrder request_order_;

  // status_thread_: its start and its join.
  std::mutex timer_mutex_;
  std::thread status_thread_;
  std::atomic<bool> status_stop_{false};

  // The connected time and the traffic fields; a status tick holds it from
  // its query to its event.
  std::mutex stats_mutex_;
  std::int64_t connected_total_sec_ = 0;
  std::int64_t connected_since_ = 0;
  std::int64_t last_up_bytes_ = 0;
  std::int64_t last_down_bytes_ = 0;
  std::int64_t up_rate_ = 0;
  std::int64_t down_rate_ = 0;

  // The tunnel state that "getVpnTunnelState" and a new listener are told.
  std::mutex state_mutex_;
  bool cached_running_ = false;
  bool cached_tunnel_ready_ = false;
  bool cached_adapter_present_ = false;

  // The tasks queued for the platform thread.
  std::mutex ui_queue_mutex_;
  std::vector<std::function<void()>> ui_tasks_;

  // The listener's sink, set and reset by the listen and cancel calls and
  // written to on the platform thread.
  std::mutex sink_mutex_;
  std::unique_ptr<flutter::EventSink<Value>> status_sink_;

  // The count of running workers, with closing_ checked under it, so that
  // the destructor waits for every worker that started.
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int running_workers_ = 0;

  std::atomic<bool> vpn_active_{false};
  std::atomic<std::int32_t> ipc_fail_count_{0};
  std::atomic<std::uint16_t> session_socks_port_{0};
  // The route of the current session: through the service, or in this
  // process (proxy-only sessions always are).
  std::atomic<bool> session_via_service_{false};
  // The in-process engine holds a session this plugin started.
  std::atomic<bool> in_process_session_{false};
  // Set first by the destructor: no new worker, no reply, no event.
  std::atomic<bool> closing_{false};
};

// An event that is no tick: five "0" and the state word.
std::vector<Value> FixedStatus(const char* word);

bool TryGetStringArg(const flutter::EncodableMap& arguments, const char* key, std::string* out);
using norvane::IsProcessElevated;
bool RequestElevationRestart();
bool ShouldUseTunnelService();

}  // namespace tavilo

TAVILO_EXPORT void TaviloPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);
// The registrar must be a Windows one; any other is refused with a log line.
TAVILO_EXPORT void TaviloPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar);
