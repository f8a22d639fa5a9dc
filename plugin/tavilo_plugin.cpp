#include "plugin/tavilo_plugin.h"

#include <flutter/event_stream_handler_functions.h>
#include <flutter/standard_method_codec.h>

#include <exception>

#include "engine/adapter/wintun_holder.h"
#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/network/bypass_routes.h"
#include "engine/tunnel_log.h"
#include "facade/vpn_facade.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/token.h"
#include "platform/window.h"
#include "plugin/plugin_config.h"
#include "plugin/plugin_log.h"
#include "plugin/vpn_ipc_client.h"

namespace tavilo {

namespace {

constexpr char kElevationDenied[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";

const flutter::EncodableMap* AsMap(const Value* arguments) {
  return arguments != nullptr ? std::get_if<flutter::EncodableMap>(arguments) : nullptr;
}

bool Has(const flutter::EncodableMap& map, const char* key) {
  return map.find(Value(key)) != map.end();
}

void ReplyInvalid(Result& result, const std::string& message) {
  result.Error("INVALID_ARGUMENTS", message);
}

}  // namespace

bool TryGetStringArg(const flutter::EncodableMap& arguments, const char* key, std::string* out) {
  if (out == nullptr) return false;
  const auto found = arguments.find(Value(key));
  if (found == arguments.end()) return false;
  const auto* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) return false;
  *out = *text;
  return true;
}

bool IsProcessElevated() {
  platform::UniqueHandle token;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenQuery,
                                  token.Put())) {
    return false;
  }
  platform::TokenElevation elevation;
  std::uint32_t size = 0;
  return platform::GetTokenInformation(token.Get(), platform::kTokenElevation, &elevation,
                                       sizeof elevation, &size) &&
         elevation.tokenIsElevated != 0;
}

bool RequestElevationRestart() {
  wchar_t path[260] = {};
  if (platform::GetModuleFileNameW(nullptr, path, 260) == 0) return false;
  platform::ShellExecuteInfo info;
  info.mask = platform::kSeeMaskNoCloseProcess;
  info.verb = L"runas";
  info.file = path;
  info.parameters = L"--elevated";
  info.show = platform::kSwShowNormal;
  if (!platform::ShellExecuteExW(&info)) return false;
  const platform::UniqueHandle launched(info.process);
  platform::PostQuitMessage(0);
  return true;
}

bool ShouldUseTunnelService() {
  return norvane::ipc::VpnIpcClient::IsServiceInstalled();
}

void TaviloPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  registrar->AddPlugin(std::make_unique<TaviloPlugin>(registrar));
}

TaviloPlugin::TaviloPlugin(flutter::PluginRegistrarWindows* registrar) : registrar_(registrar) {
  StartPluginLog();
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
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

  if (flutter::FlutterView* view = registrar->GetView()) {
    const platform::Hwnd window = view->GetNativeWindow();
    if (window != nullptr) {
      LogMessage("Main window handle obtained: " +
                 std::to_string(reinterpret_cast<std::uintptr_t>(window)));
      // The window-procedure delegates see the top-level window's messages.
      ui_window_ = platform::GetRootWindow(window);
    } else {
      LogMessage("Warning: GetNativeWindow returned null");
    }
  } else {
    LogMessage("Warning: GetView returned null");
  }
  ui_callback_msg_ = platform::RegisterWindowMessageA("TAVILO_INVOKE_UI_CALLBACK");
  if (ui_callback_msg_ != 0) {
    LogMessage("Window message ID registered: " + std::to_string(ui_callback_msg_));
  } else {
    LogMessage("Error: Failed to register window message");
  }
  proc_delegate_id_ = registrar->RegisterTopLevelWindowProcDelegate(
      [this](platform::Hwnd, std::uint32_t message, platform::WParam, platform::LParam) {
        return DispatchUiTasks(message);
      });
  LogMessage(proc_delegate_id_ != 0 ? "Window proc delegate registered successfully"
                                    : "Warning: Failed to register window proc delegate");
  norvane::VpnFacade::Instance().SetExitCallback([this] { OnVpnUnexpectedExit(); });
  LogMessage("Plugin initialized");
}

// Runs on the platform thread. Once closing_ is set nothing is sent: the
// workers' replies and the engine's end-of-session event are dropped, and
// the tasks still queued go with the plugin.
TaviloPlugin::~TaviloPlugin() {
  closing_ = true;
  {
    std::unique_lock lock(workers_mutex_);
    workers_done_.wait(lock, [this] { return running_workers_ == 0; });
  }
  StopStatusTimer();
  // Stops the in-process engine and lets the callback go, then does the
  // engine's exit-time work here, on the platform thread, so that the
  // library's unload finds nothing that waits or loads. In service mode
  // nothing is sent to the service, whose watchdog ends an orphaned tunnel.
  norvane::VpnFacade::Instance().Shutdown();
  norvane::DnsGuard::Instance().Remove();
  norvane::WintunHolder::Instance().Release();
  norvane::WaitForDnsRestoreThreads();
  if (proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(proc_delegate_id_);
    proc_delegate_id_ = 0;
  }
  {
    const std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }
  StopPluginLog();
}

bool TaviloPlugin::LaunchWorker(std::function<void()> body) {
  {
    const std::lock_guard<std::mutex> lock(workers_mutex_);
    if (closing_) return false;
    ++running_workers_;
  }
  std::thread([this, body = std::move(body)] {
    body();
    const std::lock_guard<std::mutex> lock(workers_mutex_);
    --running_workers_;
    workers_done_.notify_all();
  }).detach();
  return true;
}

void TaviloPlugin::RunOnUIThread(std::function<void()> callback) {
  if (closing_) return;
  if (ui_window_ == nullptr || ui_callback_msg_ == 0) {
    LogMessage("RunOnUIThread: no window to run on, dropping a callback");
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    ui_tasks_.push_back(std::move(callback));
  }
  if (!platform::PostMessageW(ui_window_, ui_callback_msg_, 0, 0)) {
    LogMessage("RunOnUIThread: PostMessage failed: " + std::to_string(platform::GetLastError()));
  }
}

std::optional<platform::LResult> TaviloPlugin::DispatchUiTasks(std::uint32_t message) {
  if (message != ui_callback_msg_ || ui_callback_msg_ == 0) return std::nullopt;
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    tasks.swap(ui_tasks_);
  }
  if (tasks.empty() || closing_) return 0;
  LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
             std::to_string(tasks.size()) + " tasks");
  for (const std::function<void()>& task : tasks) {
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
  RunOnUIThread([result, answer = std::move(answer)] { answer(*result); });
}

void TaviloPlugin::HandleMethodCall(const flutter::MethodCall<Value>& call,
                                    std::unique_ptr<Result> result) {
  const std::string& method = call.method_name();
  const flutter::EncodableMap* arguments = AsMap(call.arguments());
  if (method == "requestPermission") {
    result->Success(Value(ShouldUseTunnelService() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (arguments == nullptr) return ReplyInvalid(*result, "Invalid arguments for initializeVless");
    LogMessage("initializeVless called");
    result->Success(Value(false));
  } else if (method == "startVless" || method == "restartVless") {
    HandleStart(call.arguments(), SharedResult(std::move(result)), method == "restartVless");
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    SharedResult shared(std::move(result));
    LaunchWorker([this, shared] { StopVlessWorker(shared); });
  } else if (method == "getPhysicalUplinkFingerprint") {
    result->Success(Value(norvane::GetPhysicalUplinkFingerprint()));
  } else if (method == "getVpnTunnelState") {
    SharedResult shared(std::move(result));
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
  const bool proxyOnly = flag != map->end() && std::holds_alternative<bool>(flag->second) &&
                         std::get<bool>(flag->second);
  if (restart) {
    LaunchWorker(
        [this, config, proxyOnly, result] { RestartVlessWorker(config, proxyOnly, result); });
  } else {
    LaunchWorker(
        [this, config, proxyOnly, result] { StartVlessWorker(config, proxyOnly, result); });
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
    LaunchWorker([this, config, url, shared] {
      const int delay = norvane::VpnFacade::Instance().GetServerDelay(config, url);
      Reply(shared,
            [delay](Result& answer) { answer.Success(Value(static_cast<int32_t>(delay))); });
    });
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
  if (IsProcessElevated()) return result.Success(Value(true));
  if (!RequestElevationRestart()) return result.Error("ELEVATION_DENIED", kElevationDenied);
  result.Success(Value(true));
}

}  // namespace tavilo

void TaviloPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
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
