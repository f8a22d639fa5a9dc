/*
 * Implements the Flutter plugin for the "tavilo" method channel and the "tavilo/status" event
 * channel. Calls arrive on the platform thread, where they are checked and then either answered at
 * once or handed to detached worker threads. Workers answer through RunOnUIThread, which queues
 * tasks and posts a registered message to the plugin's message-only window; DispatchUiTasks then
 * runs them on the platform thread. Start, restart and stop go through request_order_ and
 * op_generation_, so a later stop or restart can overtake a start. A process-wide plugin list
 * decides which plugin starts the log, installs the engine exit callback, and does the final
 * engine shutdown.
 */
#include "plugin/tavilo_plugin.h"

#include <flutter/event_stream_handler_functions.h>
#include <flutter/standard_method_codec.h>

#include <exception>
#include <system_error>

#include "engine/adapter/wintun_holder.h"
#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/network/bypass_routes.h"
#include "engine/tunnel_log.h"
#include "engine/windows_paths.h"
#include "facade/vpn_facade.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"
#include "plugin/plugin_config.h"
#include "plugin/plugin_log.h"
#include "plugin/ui_window.h"
#include "plugin/vpn_ipc_client.h"

namespace tavilo {

namespace {

constexpr char kElevationDenied[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";

// A missing argument and a non-map argument both give null, so callers reject both with the same
// reply.
const flutter::EncodableMap* AsMap(const Value* arguments) {
  return arguments != nullptr ? std::get_if<flutter::EncodableMap>(arguments) : nullptr;
}

// Checks only that the key is present; the value's type is checked separately by TryGetStringArg.
bool Has(const flutter::EncodableMap& map, const char* key) {
  return map.find(Value(key)) != map.end();
}

void ReplyInvalid(Result& result, const std::string& message) {
  result.Error("INVALID_ARGUMENTS", message);
}

}  // namespace

// Returns false for a null out, a missing key or a non-string value, and leaves *out unchanged in
// each of those cases.
bool TryGetStringArg(const flutter::EncodableMap& arguments, const char* key, std::string* out) {
  if (out == nullptr) return false;
  const auto found = arguments.find(Value(key));
  if (found == arguments.end()) return false;
  const auto* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) return false;
  *out = *text;
  return true;
}

// Relaunches this executable with the "runas" verb and "--elevated", then quits the current
// message loop. Returns false if the path is unknown or ShellExecuteExW fails, in which case the
// running instance is left as it is.
bool RequestElevationRestart() {
  const std::optional<std::wstring> path = norvane::ExecutablePath();
  if (!path) return false;
  platform::ShellExecuteInfo info;
  info.mask = platform::kSeeMaskNoCloseProcess;
  info.verb = L"runas";
  info.file = path->c_str();
  info.parameters = L"--elevated";
  info.show = platform::kSwShowNormal;
  if (!platform::ShellExecuteExW(&info)) return false;
  // kSeeMaskNoCloseProcess makes ShellExecuteExW return a process handle; it is wrapped here only
  // so that it gets closed.
  const platform::UniqueHandle launched(info.process);
  platform::PostQuitMessage(0);
  return true;
}

// Service mode depends only on whether the service is installed; the service need not be running.
bool ShouldUseTunnelService() {
  return norvane::ipc::VpnIpcClient::IsServiceInstalled();
}

void TaviloPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  registrar->AddPlugin(std::make_unique<TaviloPlugin>(registrar));
}

namespace {

// Every plugin of the process: one for each engine of the application. The
// engine objects, the log writer and the engine's exit callback live from
// the first plugin's construction to the last one's destruction.
std::mutex g_pluginsMutex;
std::vector<TaviloPlugin*> g_plugins;

}  // namespace

// The list lock is held while each plugin handles the exit, so a destructor's Leave waits until
// this round is over.
void TaviloPlugin::NotifyUnexpectedExit() {
  const std::lock_guard<std::mutex> lock(g_pluginsMutex);
  // Only the plugin whose session ended finds vpn_active_ set.
  for (TaviloPlugin* plugin : g_plugins) plugin->OnVpnUnexpectedExit();
}

// Only the plugin that finds the list empty gets true; with two engines, the first sees a size of
// 1 and the second a size of 2.
bool TaviloPlugin::Join() {
  const std::lock_guard<std::mutex> lock(g_pluginsMutex);
  g_plugins.push_back(this);
  return g_plugins.size() == 1;
}

// True only when this plugin was the last one in the list, so process-wide teardown happens
// exactly once.
bool TaviloPlugin::Leave() {
  const std::lock_guard<std::mutex> lock(g_pluginsMutex);
  std::erase(g_plugins, this);
  return g_plugins.empty();
}

TaviloPlugin::TaviloPlugin(flutter::PluginRegistrarWindows* registrar) : registrar_(registrar) {
  const bool first = Join();
  // Only the first plugin starts the log; later plugins write to the same log.
  if (first) StartPluginLog();
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  // The channel object is local, but the handler stays registered on the messenger, so calls keep
  // reaching HandleMethodCall.
  flutter::MethodChannel<Value> channel(registrar->messenger(), "tavilo", &codec);
  channel.SetMethodCallHandler(
      [this](const flutter::MethodCall<Value>& call, std::unique_ptr<Result> result) {
        HandleMethodCall(call, std::move(result));
      });
  event_channel_ = std::make_unique<flutter::EventChannel<Value>>(registrar->messenger(),
                                                                  "tavilo/status", &codec);
  event_channel_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<Value>>(
      [this](const Value* arguments, std::unique_ptr<flutter::EventSink<Value>>&& events) {
        return OnStatusListen(arguments, std::move(events));
      },
      [this](const Value* arguments) { return OnStatusCancel(arguments); }));

  // The view and its window are only logged here; replies travel through ui_window_, not the
  // view's window.
  if (flutter::FlutterView* view = registrar->GetView()) {
    const HWND window = view->GetNativeWindow();
    if (window != nullptr) {
      LogMessage("Main window handle obtained: " +
                 std::to_string(reinterpret_cast<std::uintptr_t>(window)));
    } else {
      LogMessage("Warning: GetNativeWindow returned null");
    }
  } else {
    LogMessage("Warning: GetView returned null");
  }
  // An ID of 0 marks failure; RunOnUIThread then drops every callback and DispatchUiTasks ignores
  // every message.
  ui_callback_msg_ = platform::RegisterWindowMessageA("TAVILO_INVOKE_UI_CALLBACK");
  if (ui_callback_msg_ != 0) {
    LogMessage("Window message ID registered: " + std::to_string(ui_callback_msg_));
  } else {
    LogMessage("Error: Failed to register window message");
  }
  // Replies and events go to a window of the plugin's own on this, the
  // platform thread: a view without a window, or a headless engine, has no
  // top-level window whose messages the delegate would see.
  ui_window_ =
      std::make_unique<UiWindow>([this](std::uint32_t message) -> std::optional<platform::LResult> {
        return DispatchUiTasks(message);
      });
  // A returned ID of 0 is treated as a failed registration, and the destructor unregisters only a
  // nonzero ID.
  proc_delegate_id_ = registrar->RegisterTopLevelWindowProcDelegate(
      [this](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        return DispatchUiTasks(message);
      });
  LogMessage(proc_delegate_id_ != 0 ? "Window proc delegate registered successfully"
                                    : "Warning: Failed to register window proc delegate");
  // The exit callback is installed once, by the first plugin, and NotifyUnexpectedExit fans it out
  // to every plugin.
  if (first) norvane::VpnFacade::Instance().SetExitCallback(NotifyUnexpectedExit);
  LogMessage("Plugin initialized");
}

// Runs on the platform thread. Once closing_ is set nothing is sent: the
// workers' replies and the engine's end-of-session event are dropped, and
// the tasks still queued go with the plugin.
TaviloPlugin::~TaviloPlugin() {
  // Set before anything else, so LaunchWorker refuses new threads and RunOnUIThread drops replies.
  // Workers still running therefore never wait on the platform thread that is blocked below.
  closing_ = true;
  const bool last = Leave();
  {
    std::unique_lock lock(workers_mutex_);
    // Waits only for threads that LaunchWorker counted; a thread that was never created adds
    // nothing to wait for.
    workers_done_.wait(lock, [this] { return running_workers_ == 0; });
  }
  StopStatusTimer();
  if (last) {
    // Stops the in-process engine and lets the callback go, then does the
    // engine's exit-time work here, on the platform thread, so that the
    // library's unload finds nothing that waits or loads. In service mode
    // nothing is sent to the service, whose watchdog ends an orphaned
    // tunnel.
    norvane::VpnFacade::Instance().Shutdown();
    norvane::DnsGuard::Instance().Remove();
    norvane::WintunHolder::Instance().Release();
    norvane::WaitForDnsRestoreThreads();
  } else if (in_process_session_.exchange(false)) {
    // The engines stay for the other plugins; only this one's session ends.
    norvane::VpnFacade::Instance().Stop();
  }
  if (proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(proc_delegate_id_);
    proc_delegate_id_ = 0;
  }
  // The window is destroyed after the delegate is unregistered, on the platform thread that
  // created it, as UiWindow requires.
  ui_window_.reset();
  {
    // The sink is reset under its lock because other threads may be reading it at the same moment.
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }
  // The log is stopped last, so every teardown step above can still write to it.
  if (last) StopPluginLog();
}

// The count rises only once the thread exists, under the lock that the
// thread's own decrement waits for: a thread that could not be made leaves
// nothing for the destructor to wait on.
bool TaviloPlugin::LaunchWorker(std::function<void()> body) {
  const std::lock_guard<std::mutex> lock(workers_mutex_);
  // closing_ is read under the same lock the destructor waits on, so no worker can start after
  // that wait has seen zero.
  if (closing_) return false;
  try {
    // The thread's decrement needs workers_mutex_, which is held until the increment below, so the
    // count cannot drop below zero.
    std::thread([this, body = std::move(body)] {
      body();
      const std::lock_guard<std::mutex> done(workers_mutex_);
      --running_workers_;
      workers_done_.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    LogMessage("std::thread failed: " + std::to_string(error.code().value()));
    return false;
  }
  ++running_workers_;
  return true;
}

void TaviloPlugin::LaunchInOrder(bool awaitsEarlier, std::function<void()> body) {
  // The place is taken on the platform thread when the call arrives, so the order follows arrival,
  // not thread start.
  const std::uint64_t place = request_order_.Arrive();
  const bool launched = LaunchWorker([this, awaitsEarlier, place, body = std::move(body)] {
    // Only starts and restarts wait for earlier places; a stop runs at once but still marks its
    // own place finished.
    if (awaitsEarlier) request_order_.AwaitTurn(place);
    body();
    request_order_.Finish(place);
  });
  // A worker that never launched still finishes its place, so later requests do not wait on it
  // forever.
  if (!launched) request_order_.Finish(place);
}

void TaviloPlugin::RunOnUIThread(std::function<void()> callback) {
  if (closing_) return;
  // Without a window or a message ID there is no way to reach the platform thread, so the callback
  // is dropped and logged.
  if (!ui_window_ || ui_window_->handle() == nullptr || ui_callback_msg_ == 0) {
    LogMessage("RunOnUIThread: no window to run on, dropping a callback");
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    ui_tasks_.push_back(std::move(callback));
  }
  // Each push posts its own message. Because DispatchUiTasks empties the whole queue, later
  // messages can find the queue empty and simply return 0.
  if (!platform::PostMessageW(ui_window_->handle(), ui_callback_msg_, 0, 0)) {
    LogMessage("RunOnUIThread: PostMessage failed: " + std::to_string(platform::GetLastError()));
  }
}

std::optional<LRESULT> TaviloPlugin::DispatchUiTasks(UINT message) {
  // Returns nullopt for any other message, so the window procedure passes it to DefWindowProcW.
  if (message != ui_callback_msg_ || ui_callback_msg_ == 0) return std::nullopt;
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    // The queue is swapped out under the lock, so tasks run without it held and can queue new
    // tasks.
    tasks.swap(ui_tasks_);
  }
  // Tasks taken after closing_ is set are discarded without running.
  if (tasks.empty() || closing_) return 0;
  LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
             std::to_string(tasks.size()) + " tasks");
  for (const std::function<void()>& task : tasks) {
    // Each task has its own try block, so an exception in one task does not skip the tasks after
    // it.
    try {
      task();
    } catch (const std::exception& error) {
      LogMessage(std::string("Exception in UI callback: ") + error.what());
    } catch (...) {
      LogMessage("Unknown exception in UI callback");
    }
  }
  return 0;
}

void TaviloPlugin::Reply(const SharedResult& result, std::function<void(Result&)> answer) {
  // The shared result is copied into the task; if the task is dropped, the call is never answered.
  RunOnUIThread([result, answer = std::move(answer)] { answer(*result); });
}

void TaviloPlugin::HandleMethodCall(const flutter::MethodCall<Value>& call,
                                    std::unique_ptr<Result> result) {
  const std::string& method = call.method_name();
  const flutter::EncodableMap* arguments = AsMap(call.arguments());
  if (method == "requestPermission") {
    // Permission counts as granted when the service is installed or this process is already
    // elevated.
    result->Success(Value(ShouldUseTunnelService() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (arguments == nullptr) return ReplyInvalid(*result, "Invalid arguments for initializeVless");
    LogMessage("initializeVless called");
    // Only checks that the arguments form a map; the answer is always false.
    result->Success(Value(false));
  } else if (method == "startVless" || method == "restartVless") {
    HandleStart(call.arguments(), SharedResult(std::move(result)), method == "restartVless");
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    // Raised on the platform thread before the stop is queued, so a start that arrived earlier
    // sees a newer generation.
    ++op_generation_;
    SharedResult shared(std::move(result));
    LaunchInOrder(false, [this, shared] { StopVlessWorker(shared); });
  } else if (method == "getPhysicalUplinkFingerprint") {
    result->Success(Value(norvane::GetPhysicalUplinkFingerprint()));
  } else if (method == "getVpnTunnelState") {
    SharedResult shared(std::move(result));
    // State queries skip request_order_ and run at once, alongside any connection worker.
    LaunchWorker([this, shared] { TunnelStateWorker(shared); });
  } else if (method == "getServerDelay" || method == "getConnectedServerDelay") {
    HandleDelay(method, call.arguments(), std::move(result));
  } else if (method == "getCoreVersion") {
    SharedResult shared(std::move(result));
    LaunchWorker([this, shared] {
      const std::string version = norvane::VpnFacade::Instance().GetCoreVersion();
      LogMessage("getCoreVersion: " + version);
      Reply(shared, [version](Result& answer) { answer.Success(Value(version)); });
    });
  } else if (method == "isProcessElevated") {
    result->Success(Value(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    HandleElevationRestart(*result);
  } else {
    result->NotImplemented();
  }
}

void TaviloPlugin::HandleStart(const Value* arguments, SharedResult result, bool restart) {
  const flutter::EncodableMap* map = AsMap(arguments);
  const std::string name = restart ? "restartVless" : "startVless";
  if (map == nullptr) return ReplyInvalid(*result, "Invalid arguments for " + name);
  // Both keys must be present for either method, but restart then checks only that config is a
  // string.
  if (!Has(*map, "remark") || !Has(*map, "config")) {
    return ReplyInvalid(*result, "Missing remark or config");
  }
  std::string config;
  std::string remark;
  if (!restart &&
      (!TryGetStringArg(*map, "remark", &remark) || !TryGetStringArg(*map, "config", &config))) {
    return ReplyInvalid(*result, "remark/config must be strings for startVless");
  }
  if (restart && !TryGetStringArg(*map, "config", &config)) {
    return ReplyInvalid(*result, "config must be a string for restartVless");
  }
  config = EmbedBlockedAppsMeta(config, map);
  const auto flag = map->find(Value("proxy_only"));
  // Only a real bool true enables proxy-only mode; the string "true" or a missing key gives false.
  const bool proxyOnly = flag != map->end() && std::holds_alternative<bool>(flag->second) &&
                         std::get<bool>(flag->second);
  if (restart) {
    // A restart takes a new generation, and a start takes the current one. For example, with the
    // generation at 3 a start takes 3; a restart arriving later sets 4, so the start's worker sees
    // 4 ≠ 3.
    const std::uint64_t generation = ++op_generation_;
    LaunchInOrder(true, [this, config, proxyOnly, generation, result] {
      RestartVlessWorker(config, proxyOnly, generation, result);
    });
  } else {
    const std::uint64_t generation = op_generation_;
    LaunchInOrder(true, [this, config, proxyOnly, generation, result] {
      StartVlessWorker(config, proxyOnly, generation, result);
    });
  }
}

void TaviloPlugin::HandleDelay(const std::string& method, const Value* arguments,
                               std::unique_ptr<Result> result) {
  const flutter::EncodableMap* map = AsMap(arguments);
  std::string url;
  if (method == "getServerDelay") {
    if (map == nullptr || !Has(*map, "config") || !Has(*map, "url")) {
      return ReplyInvalid(*result, "Invalid arguments for getServerDelay");
    }
    std::string config;
    if (!TryGetStringArg(*map, "config", &config) || !TryGetStringArg(*map, "url", &url)) {
      return ReplyInvalid(*result, "config/url must be strings for getServerDelay");
    }
    SharedResult shared(std::move(result));
    LaunchWorker([this, config, url, shared] { ServerDelayWorker(config, url, shared); });
    return;
  }
  if (map == nullptr || !Has(*map, "url")) {
    return ReplyInvalid(*result, "Invalid arguments for getConnectedServerDelay");
  }
  if (!TryGetStringArg(*map, "url", &url)) {
    return ReplyInvalid(*result, "url must be a string for getConnectedServerDelay");
  }
  SharedResult shared(std::move(result));
  LaunchWorker([this, url, shared] { ConnectedDelayWorker(url, shared); });
}

void TaviloPlugin::HandleElevationRestart(Result& result) {
  // An already elevated process answers true without relaunching.
  if (IsProcessElevated()) return result.Success(Value(true));
  if (!RequestElevationRestart()) return result.Error("ELEVATION_DENIED", kElevationDenied);
  // Success means the elevated instance was launched and this instance's message loop was told to
  // quit.
  result.Success(Value(true));
}

}  // namespace tavilo

void TaviloPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  // The C registrar is converted into the Windows registrar that the plugin constructor expects.
  tavilo::TaviloPlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
          registrar));
}

void TaviloPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar) {
  auto* windows = dynamic_cast<flutter::PluginRegistrarWindows*>(registrar);
  if (windows == nullptr) {
    tavilo::LogMessage("Error: registrar is not a Windows plugin registrar; plugin not registered");
    return;
  }
  tavilo::TaviloPlugin::RegisterWithRegistrar(windows);
}
