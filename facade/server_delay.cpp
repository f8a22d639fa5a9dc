// The two delay questions of proxy-only mode: the delay of the server that
// the running session uses, and that of any configuration, measured through
// a temporary xray of its own.
#include <chrono>
#include <vector>

#include "engine/process/command_line.h"
#include "engine/windows_paths.h"
#include "facade/proxy_config.h"
#include "facade/proxy_service.h"
#include "facade/server_delay.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winhttp.h"

namespace {

constexpr int kPhaseTimeoutMs = 8000;
constexpr std::uint32_t kCoreSettleMs = 1200;
constexpr std::uint32_t kCoreEndWaitMs = 3000;
constexpr std::uint32_t kHostCharacters = 256;
constexpr std::uint32_t kPathCharacters = 2048;

std::wstring Widened(const std::string& text) {
  std::wstring wide;
  for (const char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

// Closes the WinHTTP handles it holds, newest first.
class ProbeHandles {
 public:
  ProbeHandles() = default;
  ~ProbeHandles() {
    for (auto handle = held_.rbegin(); handle != held_.rend(); ++handle) {
      platform::WinHttpCloseHandle(*handle);
    }
  }
  ProbeHandles(const ProbeHandles&) = delete;
  ProbeHandles& operator=(const ProbeHandles&) = delete;

  bool Hold(platform::HInternet handle) {
    if (handle == nullptr) return false;
    held_.push_back(handle);
    return true;
  }

 private:
  std::vector<platform::HInternet> held_;
};

struct CrackedTarget {
  wchar_t host[kHostCharacters] = {};
  wchar_t path[kPathCharacters] = {};
  std::uint16_t port = 0;
  bool secure = false;
};

bool Crack(const std::string& url, CrackedTarget* target) {
  platform::UrlComponents components;
  components.lpszHostName = target->host;
  components.dwHostNameLength = kHostCharacters;
  components.lpszUrlPath = target->path;
  components.dwUrlPathLength = kPathCharacters;
  if (!platform::WinHttpCrackUrl(Widened(url).c_str(), 0, 0, &components)) return false;
  target->secure = components.nScheme == platform::kInternetSchemeHttps;
  target->port = components.nPort != 0 ? components.nPort
                 : target->secure      ? platform::kInternetDefaultHttpsPort
                                       : platform::kInternetDefaultHttpPort;
  return true;
}

bool SendHead(platform::HInternet session, const CrackedTarget& target, ProbeHandles& handles) {
  const platform::HInternet connect =
      platform::WinHttpConnect(session, target.host, target.port, 0);
  if (!handles.Hold(connect)) return false;
  const platform::HInternet request =
      platform::WinHttpOpenRequest(connect, L"HEAD", target.path, nullptr, nullptr, nullptr,
                                   target.secure ? platform::kWinHttpFlagSecure : 0);
  if (!handles.Hold(request)) return false;
  platform::WinHttpSetTimeouts(request, kPhaseTimeoutMs, kPhaseTimeoutMs, kPhaseTimeoutMs,
                               kPhaseTimeoutMs);
  return platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
         platform::WinHttpReceiveResponse(request, nullptr);
}

void DeleteIfPresent(const std::wstring& path) {
  if (PathExists(path)) platform::DeleteFileW(path);
}

}  // namespace

int ProbeSocksDelay(std::uint16_t socksPort, const std::string& url) {
  ProbeHandles handles;
  const std::wstring proxy = L"socks=127.0.0.1:" + std::to_wstring(socksPort);
  const platform::HInternet session = platform::WinHttpOpen(
      L"Norvane/1.0", platform::kWinHttpAccessTypeNamedProxy, proxy.c_str(), nullptr, 0);
  if (!handles.Hold(session)) return -1;
  CrackedTarget target;
  if (!Crack(url, &target)) return -1;
  const auto start = std::chrono::steady_clock::now();
  const bool answered = SendHead(session, target, handles);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!answered) return -1;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return milliseconds == 0 ? 1 : static_cast<int>(milliseconds);
}

int ProxyService::GetConnectedServerDelay(const std::string& url) {
  std::string config;
  {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    if (!api_client_) return -1;
    config = config_;
  }
  const std::optional<std::uint16_t> port =
      config.empty() ? std::optional<std::uint16_t>(kDefaultProxySocksPort)
                     : DetectSocksPort(config);
  if (!port) return -1;
  return ProbeSocksDelay(*port, url);
}

int ProxyService::GetServerDelay(const std::string& config, const std::string& url) {
  if (!IsBalancedJson(config)) return -1;
  std::wstring xray = XrayPath();
  if (xray.empty()) {
    xray = FindXrayExecutable().value_or(std::wstring());
    const std::lock_guard<std::mutex> lock(session_mutex_);
    xray_path_ = xray;
  }
  if (xray.empty()) return -1;
  std::wstring path;
  if (!WriteConfigFile(config, &path)) return -1;
  // The probe's ports stay its own until its xray is gone.
  PortLease ports;
  if (PrepareConfigFile(path, &ports).outcome == PrepareOutcome::kPortOutOfRange) {
    DeleteIfPresent(path);
    return -1;
  }
  const std::optional<std::uint16_t> port = DetectSocksPort(ReadTextFile(path).value_or(config));
  if (!port) {
    DeleteIfPresent(path);
    return -1;
  }
  std::vector<char> line = WritableCommandLine(QuotedProgramPath(xray) + " -config \"" +
                                               platform::WideToAnsi(path) + "\"");
  const std::string folder = platform::WideToAnsi(ParentPath(xray));
  platform::SetEnvironmentVariableA("XRAY_LOCATION_ASSET", folder.c_str());
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow, nullptr,
                                folder.c_str(), startup, &process)) {
    DeleteIfPresent(path);
    return -1;
  }
  platform::Sleep(kCoreSettleMs);
  const int delay = ProbeSocksDelay(*port, url);
  platform::TerminateProcess(process.process, 0);
  platform::WaitForSingleObject(process.process, kCoreEndWaitMs);
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);
  DeleteIfPresent(path);
  return delay;
}
