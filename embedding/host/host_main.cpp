// The application's stand-in: a window and its message loop on the main
// thread (the platform thread), the plugin library loaded and registered as
// the application's plugin registrant would, and the Dart side played from
// a script on standard input, one command a line:
//   call ID METHOD [ARGUMENTS]   a call on "tavilo" (arguments as JSON)
//   listen | cancel              on "tavilo/status"
//   pipestatus ID                a bare status request to the tunnel
//                                service's pipe, from the platform thread
//   second-engine                a second engine of the same view with the
//                                plugin registered, then the first engine
//                                destroyed: calls go to the second
//   quit                         ends the loop (end of input does too)
// It writes one line per answer and event:
//   reply ID success VALUE | reply ID error CODE MESSAGE DETAILS |
//   reply ID notimplemented | event VALUE | event error ... | event end
// and after each answer "took ID us=N", the microseconds from the call to
// its answer. At its end it tells the platform thread's time in the
// plugins' windows and window-procedure delegates: "host: delegate us=N
// messages=M events=E".
// With --headless the engine has no view, as a Flutter engine run without
// a window.
// The engine is destroyed, and with it the plugin, on the platform thread
// before the library is freed.
#include <flutter/standard_method_codec.h>
#include <flutter_host.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/window.h"
#include "service/ipc/pipe_protocol.h"
#include "value_text.h"

namespace {

constexpr char kRegistrationEntry[] =
    "_Z33TaviloPluginRegisterWithRegistrarP29FlutterDesktopPluginRegistrar";
constexpr wchar_t kWindowClass[] = L"NORVANE_HOST_WINDOW";
constexpr std::uint32_t kScriptLine = platform::kWmApp + 1;

using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);

flutter_host::Engine* g_engine = nullptr;

using Clock = std::chrono::steady_clock;

// A call in flight: its id and when it was sent.
struct Pending {
  std::string id;
  Clock::time_point sent;
};

std::int64_t MicrosecondsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - then).count();
}

// The platform thread's time in the plugins' windows and delegates.
std::int64_t g_delegateUs = 0;
int g_delegateMessages = 0;
int g_events = 0;
// What the replies name their call by; kept to the end, as a call the
// plugin never answers keeps its tag.
std::deque<Pending> g_tags;

Pending* Tag(const std::string& text) {
  return &g_tags.emplace_back(Pending{text, Clock::now()});
}
const auto g_started = std::chrono::steady_clock::now();

void Print(const std::string& line) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - g_started)
                      .count();
  // One write a line: the plugin's log lines share standard output.
  std::cout << line + " @" + std::to_string(ms) + "\n" << std::flush;
}

std::string Envelope(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "notimplemented";
  flutter::StandardMethodCodec::Envelope envelope;
  if (!flutter::StandardMethodCodec::GetInstance().DecodeEnvelope(data, size, &envelope)) {
    return "undecodable";
  }
  if (envelope.success) return "success " + host::ValueText(envelope.result);
  return "error " + host::ValueText(flutter::EncodableValue(envelope.error_code)) + " " +
         host::ValueText(envelope.error_message) + " " + host::ValueText(envelope.error_details);
}

void OnReply(const std::uint8_t* data, std::size_t size, void* user_data) {
  const auto* call = static_cast<Pending*>(user_data);
  const std::int64_t took = MicrosecondsSince(call->sent);
  Print("reply " + call->id + " " + Envelope(data, size));
  Print("took " + call->id + " us=" + std::to_string(took));
}

void OnStreamReply(const std::uint8_t* data, std::size_t size, void* user_data) {
  Print("stream " + static_cast<Pending*>(user_data)->id + " " + Envelope(data, size));
}

void OnDartMessage(const char* channel, const std::uint8_t* data, std::size_t size, void*) {
  if (std::string(channel) != "tavilo/status") {
    Print("message " + std::string(channel));
    return;
  }
  if (size == 0) {
    Print("event end");
    return;
  }
  ++g_events;
  const std::string text = Envelope(data, size);
  Print(text.starts_with("success ") ? "event " + text.substr(8) : "event " + text);
}

void SendCall(const char* channel, const std::string& method,
              std::unique_ptr<flutter::EncodableValue> arguments, flutter_host::DartReply reply,
              Pending* tag) {
  const flutter::MethodCall<flutter::EncodableValue> call(method, std::move(arguments));
  const auto encoded = flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
  flutter_host::SendToPlugin(g_engine, channel, encoded->data(), encoded->size(), reply, tag);
}

// One status request as the service's protocol has it, without the
// plugin's client around it: the reply, or "failed".
std::string BareStatusRequest() {
  if (!platform::WaitNamedPipeW(norvane::ipc::kPipeName, 2500)) return "failed";
  platform::UniqueHandle pipe(platform::CreateFileW(
      norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0));
  std::string reply;
  if (!pipe.Holds() ||
      !norvane::ipc::WriteNumber(pipe.Get(),
                                 static_cast<std::uint32_t>(norvane::ipc::Command::Status)) ||
      !norvane::ipc::WriteFrame(pipe.Get(), "") || !norvane::ipc::ReadFrame(pipe.Get(), &reply)) {
    return "failed";
  }
  return reply;
}

flutter_host::Engine* MakeEngine(platform::Hwnd view, RegisterFunction registerPlugin) {
  flutter_host::Engine* engine = flutter_host::CreateEngine(view);
  flutter_host::SetDartHandler(engine, OnDartMessage, nullptr);
  registerPlugin(flutter_host::GetRegistrar(engine, "TaviloWindowsPlugin"));
  return engine;
}

platform::Hwnd g_view = nullptr;
RegisterFunction g_register = nullptr;

void RunScriptLine(const std::string& line) {
  if (line == "quit") {
    platform::PostQuitMessage(0);
    return;
  }
  if (line == "second-engine") {
    flutter_host::Engine* second = MakeEngine(g_view, g_register);
    flutter_host::DestroyEngine(g_engine);
    g_engine = second;
    Print("host: second engine");
    return;
  }
  if (line == "listen" || line == "cancel") {
    SendCall("tavilo/status", line, nullptr, OnStreamReply, Tag(line));
    return;
  }
  if (line.starts_with("pipestatus ")) {
    const std::string id = line.substr(11);
    const Clock::time_point sent = Clock::now();
    const std::string reply = BareStatusRequest();
    const std::int64_t took = MicrosecondsSince(sent);
    Print("pipestatus " + id + " " + reply);
    Print("took " + id + " us=" + std::to_string(took));
    return;
  }
  if (!line.starts_with("call ")) {
    Print("script error: " + line);
    return;
  }
  const std::size_t idEnd = line.find(' ', 5);
  if (idEnd == std::string::npos) {
    Print("script error: " + line);
    return;
  }
  const std::string id = line.substr(5, idEnd - 5);
  const std::size_t methodEnd = line.find(' ', idEnd + 1);
  const std::string method = line.substr(
      idEnd + 1, methodEnd == std::string::npos ? std::string::npos : methodEnd - idEnd - 1);
  std::unique_ptr<flutter::EncodableValue> arguments;
  if (methodEnd != std::string::npos) {
    std::optional<flutter::EncodableValue> parsed =
        host::ParseValueText(line.substr(methodEnd + 1));
    if (!parsed) {
      Print("script error: " + line);
      return;
    }
    arguments = std::make_unique<flutter::EncodableValue>(std::move(*parsed));
  }
  SendCall("tavilo", method, std::move(arguments), OnReply, Tag(id));
}

platform::LResult WindowProc(platform::Hwnd window, std::uint32_t message, platform::WParam wparam,
                             platform::LParam lparam) {
  platform::LResult result = 0;
  const Clock::time_point offered = Clock::now();
  if (g_engine != nullptr &&
      flutter_host::HandleTopLevelWindowProc(g_engine, window, message, wparam, lparam, &result)) {
    g_delegateUs += MicrosecondsSince(offered);
    ++g_delegateMessages;
    return result;
  }
  if (message == kScriptLine) {
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lparam));
    RunScriptLine(*line);
    return 0;
  }
  return platform::DefWindowProcW(window, message, wparam, lparam);
}

std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  path.resize(
      platform::GetModuleFileNameW(nullptr, path.data(), static_cast<std::uint32_t>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/"));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--elevated") Print("host: started with --elevated");
  }
  if (!platform::RegisterClassExW(kWindowClass, WindowProc)) {
    Print("host: cannot register the window class: " + std::to_string(platform::GetLastError()));
    return 1;
  }
  // The stand-in shows nothing: a message-only window takes the messages,
  // and the delegates, of the application's top-level window.
  const platform::Hwnd window =
      platform::CreateWindowExW(kWindowClass, L"Norvane", platform::kHwndMessage);
  if (window == nullptr) {
    Print("host: cannot create the window: " + std::to_string(platform::GetLastError()));
    return 1;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i) headless = headless || std::string(argv[i]) == "--headless";
  g_view = headless ? nullptr : window;

  const std::wstring library = ProgramFolder() + L"\\tavilo_windows_plugin.dll";
  platform::UniqueModule plugin(platform::LoadLibraryW(library.c_str()));
  if (!plugin.Holds()) {
    Print("host: cannot load the plugin: " + std::to_string(platform::GetLastError()));
    return 2;
  }
  const auto registerPlugin = reinterpret_cast<RegisterFunction>(
      platform::GetProcAddress(plugin.Get(), kRegistrationEntry));
  if (registerPlugin == nullptr) {
    Print("host: the plugin exports no registration entry");
    return 2;
  }
  g_register = registerPlugin;
  g_engine = MakeEngine(g_view, registerPlugin);
  Print("host: ready");

  std::thread script([window] {
    std::string line;
    while (std::getline(std::cin, line)) {
      platform::PostMessageW(window, kScriptLine, 0,
                             reinterpret_cast<platform::LParam>(new std::string(line)));
    }
    platform::PostMessageW(window, kScriptLine, 0,
                           reinterpret_cast<platform::LParam>(new std::string("quit")));
  });
  script.detach();

  platform::Message message;
  while (platform::GetMessageW(&message) > 0) {
    const Clock::time_point offered = Clock::now();
    platform::DispatchMessageW(message);
    // The host's own window times its delegates' share itself.
    if (message.window != window) {
      g_delegateUs += MicrosecondsSince(offered);
      ++g_delegateMessages;
    }
  }
  flutter_host::DestroyEngine(g_engine);
  g_engine = nullptr;
  plugin.Reset();
  Print("host: delegate us=" + std::to_string(g_delegateUs) +
        " messages=" + std::to_string(g_delegateMessages) + " events=" + std::to_string(g_events));
  Print("host: exit");
  return 0;
}
