// The two delay questions of proxy-only mode: the delay of the server that
// the running session uses, and that of any configuration, measured through
// a temporary xray of its own.
#include <optional>
#include <vector>

#include "engine/process/command_line.h"
#include "engine/process/launcher.h"
#include "engine/session/delay_probe.h"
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

namespace norvane {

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

std::string Narrowed(const wchar_t* text) {
  std::string narrow;
  for (; *text != L'\0'; ++text) narrow += static_cast<char>(*text);
  return narrow;
}

// WinHTTP's split of the URL taken as ASCII, the port the scheme's own when
// it gives none.
std::optional<ProbeTarget> CrackProbeUrl(const std::string& url) {
  std::vector<wchar_t> host(kHostCharacters, L'\0');
  std::vector<wchar_t> path(kPathCharacters, L'\0');
  platform::UrlComponents components;
  components.lpszHostName = host.data();
  components.dwHostNameLength = kHostCharacters;
  components.lpszUrlPath = path.data();
  components.dwUrlPathLength = kPathCharacters;
  if (!platform::WinHttpCrackUrl(Widened(url).c_str(), 0, 0, &components)) return std::nullopt;
  ProbeTarget target;
  target.secure = components.nScheme == platform::kInternetSchemeHttps;
  target.port = components.nPort != 0 ? components.nPort
                : target.secure       ? platform::kInternetDefaultHttpsPort
                                      : platform::kInternetDefaultHttpPort;
  target.host = Narrowed(host.data());
  target.path = Narrowed(path.data());
  return target;
}

}  // namespace

int ProbeSocksDelay(std::uint16_t socksPort, const std::string& url) {
  return DelayThroughSocks(
      socksPort, [&url] { return CrackProbeUrl(url); }, kPhaseTimeoutMs);
}

int ProxyService::GetConnectedServerDelay(const std::string& url) {
  std::optional<std::uint16_t> port;
  {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    if (!api_client_) return -1;
    port = socks_port_;
  }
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
  const std::optional<std::string> program = QuotedProgramPath(xray);
  const std::optional<std::string> configPath = CommandLinePath(path);
  const std::string folder = platform::WideToAnsi(ParentPath(xray));
  platform::SetEnvironmentVariableA("XRAY_LOCATION_ASSET", folder.c_str());
  LaunchedChild child;
  if (program && configPath) {
    ChildLaunch launch;
    launch.commandLine = *program + " -config \"" + *configPath + "\"";
    launch.folder = ParentPath(xray);
    // The probe's core ends with this process, also when it is killed.
    launch.ownJob = true;
    child = LaunchChild(launch);
  }
  if (!child.started) {
    DeleteIfPresent(path);
    return -1;
  }
  const platform::Handle process = child.process.Get();
  platform::Sleep(kCoreSettleMs);
  const int delay = ProbeSocksDelay(*port, url);
  platform::TerminateProcess(process, 0);
  platform::WaitForSingleObject(process, kCoreEndWaitMs);
  DeleteIfPresent(path);
  return delay;
}

}  // namespace norvane
