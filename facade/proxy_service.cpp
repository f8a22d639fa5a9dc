// The proxy-only session's life: construction, the start, the session and
// statistics threads, the stop and the status getters. The launch of xray is
// in proxy_launch.cpp, the probes in server_delay.cpp.
#include "facade/proxy_service.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <system_error>

#include "engine/process/command_line.h"
#include "engine/session/config_files.h"
#include "engine/windows_paths.h"
#include "facade/proxy_config.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/text.h"

namespace norvane {

namespace {

// Wait after a successful launch before xray is checked a second time, on top of the check inside
// the launch.
constexpr std::uint32_t kSettleMs = 500;
constexpr std::uint32_t kWatchMs = 500;
constexpr auto kPollInterval = std::chrono::seconds(1);
// Statistics are polled once a second, but the wait is cut into 50 ms sleeps so that Stop, which
// joins this thread, waits about one slice plus any poll in progress after running_ clears.
constexpr std::uint32_t kPollSliceMs = 50;
constexpr char kNoSocksInbound[] =
    "Could not start proxy mode. The configuration has no SOCKS inbound for the system proxy.";
constexpr char kProxyNotSet[] = "Could not start proxy mode. The system proxy could not be set.";

// The same prefix names new files and selects stale ones for RemoveStaleConfigFiles.
constexpr wchar_t kConfigFilePrefix[] = L"xray_config_";

// Milliseconds since 1970, then the process id and a count, so that files
// written at once by a session and by probes never share a name.
std::wstring ConfigFileName() {
  // Static and atomic so that callers in one process get distinct counts even within the same
  // millisecond.
  static std::atomic<std::uint32_t> written{0};
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::wstring(kConfigFilePrefix) +
         std::to_wstring(
             std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count()) +
         L"_" + std::to_wstring(platform::GetCurrentProcessId()) + L"_" +
         std::to_wstring(++written) + L".json";
}

}  // namespace

// Writes the raw text into a tavilo folder under the account's temporary folder after stale files
// there are removed; *out is set before the open, so it names the path even when the open fails.
bool WriteConfigFile(const std::string& config, std::wstring* out) {
  const std::optional<std::wstring> temp = AccountTempFolderPath();
  const std::wstring folder = temp ? JoinPath(*temp, L"tavilo") : std::wstring();
  if (!temp || !CreateFolderTree(folder)) {
    std::cerr << "Error writing config file: cannot create the temporary folder "
              << platform::WideToAnsi(folder) << std::endl;
    return false;
  }
  RemoveStaleConfigFiles(folder, kConfigFilePrefix);
  *out = JoinPath(folder, ConfigFileName());
  const std::unique_ptr<std::ostream> file = platform::OpenBinaryWriteStream(*out);
  if (!*file) return false;
  file->write(config.data(), static_cast<std::streamsize>(config.size()));
  file->flush();
  return true;
}

ProxyService::ProxyService() {
  xray_path_ = FindXrayExecutable().value_or(std::wstring());
  // Undoes system proxy options saved but not restored by an earlier run, before this one saves
  // its own.
  system_proxy_.RestoreLeftover();
}

ProxyService::~ProxyService() {
  // Stop ends the threads, xray and the system proxy before the file and any leftover options are
  // removed.
  Stop();
  RemoveConfigFile();
  system_proxy_.RestoreLeftover();
}

std::wstring ProxyService::XrayPath() {
  const std::lock_guard<std::mutex> lock(session_mutex_);
  return xray_path_;
}

std::shared_ptr<XrayApiClient> ProxyService::ApiClient() {
  const std::lock_guard<std::mutex> lock(session_mutex_);
  return api_client_;
}

bool ProxyService::Start(const std::string& config, std::string* error) {
  // Also after a session whose xray ended by itself: its record, file and
  // ports are still to be let go.
  Stop();
  // Only brace and bracket balance is checked before the text is stored and written.
  if (!IsBalancedJson(config)) {
    std::cerr << "Invalid Xray configuration JSON" << std::endl;
    return false;
  }
  {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    config_ = config;
  }
  if (XrayPath().empty()) {
    std::cerr << "Xray executable not found. Please ensure xray.exe is available." << std::endl;
    return false;
  }
  std::wstring path;
  if (!WriteConfigFile(config, &path)) {
    std::cerr << "Failed to write Xray configuration file" << std::endl;
    return false;
  }
  // Set before preparation so that any FailStart from here on removes the file; PrepareSession
  // rewrites this same file with moved ports and the inserted api member.
  temp_config_path_ = path;
  // The SOCKS port is read from the prepared file, so a moved port is the one the system proxy
  // gets.
  const std::optional<std::uint16_t> port = PrepareSession(config);
  if (!port) return FailStart(kNoSocksInbound, error);
  // The account's options go to disk before xray runs, so that a crash of
  // this process from here on can be undone.
  if (!system_proxy_.Save("localhost", *port)) return FailStart(kProxyNotSet, error);
  const std::optional<std::string> configPath = CommandLinePath(path);
  // A path CommandLinePath refuses starts no xray; FailStart's Stop then restores the options
  // saved just before.
  if (!configPath || !StartXrayProcess(*configPath)) {
    std::cerr << "Failed to start Xray process" << std::endl;
    return FailStart("", error);
  }
  platform::Sleep(kSettleMs);
  // A core that has ended meanwhile gets no proxy pointed at it.
  if (!XrayRuns()) {
    std::cerr << "Xray process terminated unexpectedly" << std::endl;
    return FailStart("", error);
  }
  // The system proxy is set only after xray was seen running at both checks.
  if (!SetSystemProxy("localhost", *port)) {
    std::cerr << "Failed to set system proxy to localhost:" << *port << std::endl;
    return FailStart(kProxyNotSet, error);
  }
  std::cerr << "System proxy set to localhost:" << *port << std::endl;
  // InitApiClient uses api_server_ as PrepareXrayConfig left it; running_ is set before the thread
  // starts so RunSession's loop sees it.
  InitApiClient();
  running_ = true;
  try {
    session_thread_ = std::thread(&ProxyService::RunSession, this);
  } catch (const std::system_error& failure) {
    std::cerr << "Could not start the proxy session thread: std::thread failed: "
              << failure.code().value() << std::endl;
    running_ = false;
    return FailStart("", error);
  }
  return true;
}

std::optional<std::uint16_t> ProxyService::PrepareSession(const std::string& config) {
  PrepareXrayConfig(temp_config_path_);
  std::optional<std::string> prepared = ReadTextFile(temp_config_path_);
  if (!prepared) {
    std::cerr << "Warning: Failed to read actual config file, using original" << std::endl;
    prepared = config;
  }
  // DetectSocksPort's number is only a preference; SocksInboundPort falls back to the in_proxy or
  // first socks inbound.
  const std::optional<std::uint16_t> port = SocksInboundPort(*prepared, DetectSocksPort(*prepared));
  if (!port) {
    std::cerr << "No SOCKS inbound in the configuration for the system proxy" << std::endl;
    return std::nullopt;
  }
  const std::lock_guard<std::mutex> lock(session_mutex_);
  socks_port_ = port;
  return port;
}

bool ProxyService::FailStart(const char* message, std::string* error) {
  Stop();
  // An empty message clears *error; Stop undoes whatever part of the start already happened.
  if (error != nullptr) *error = message;
  return false;
}

void ProxyService::RunSession() {
  try {
    // A failed statistics thread does not end the session; the traffic totals then stay at zero.
    stats_thread_ = std::thread(&ProxyService::StatsLoop, this);
  } catch (const std::system_error& error) {
    std::cerr << "Could not start the statistics thread: std::thread failed: "
              << error.code().value() << std::endl;
  }
  // Copies running_ so that a Stop that raced in before this point leaves ready_ false.
  ready_ = running_.load();
  while (running_) {
    if (!XrayRuns()) {
      // The session ends from this thread, which then returns so Stop can join it.
      EndWithXrayGone();
      return;
    }
    platform::Sleep(kWatchMs);
  }
}

void ProxyService::EndWithXrayGone() {
  std::cerr << "Xray process terminated unexpectedly" << std::endl;
  // The proxy is restored first so traffic is not left pointing at a dead port; on_end_ runs on
  // the session thread, so calling Stop from it would join the thread it runs on.
  ClearSystemProxy();
  ready_ = false;
  running_ = false;
  if (on_end_) on_end_();
}

void ProxyService::SetEndCallback(std::function<void()> onEnd) {
  on_end_ = std::move(onEnd);
}

void ProxyService::StatsLoop() {
  while (running_) {
    PollStats();
    const auto next = std::chrono::steady_clock::now() + kPollInterval;
    while (running_ && std::chrono::steady_clock::now() < next) platform::Sleep(kPollSliceMs);
  }
}

void ProxyService::PollStats() {
  const std::shared_ptr<XrayApiClient> client = ApiClient();
  if (!client) return;
  // The client pointer and tag are copied under session_mutex_ so the query runs without the lock;
  // a failed query keeps the last totals.
  const std::string apiTag = [this] {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    return api_tag_;
  }();
  CounterTable counters;
  if (!client->QueryStats(&counters)) return;
  const TrafficTotals totals = UserTraffic(counters, apiTag);
  const std::lock_guard<std::mutex> lock(traffic_mutex_);
  uplink_bytes_ = totals.up;
  downlink_bytes_ = totals.down;
}

void ProxyService::Stop() {
  running_ = false;
  ready_ = false;
  // The session thread is joined before the proxy is restored, so EndWithXrayGone cannot run
  // afterwards; each step checks its own state, so Stop also works with nothing running, as Start
  // calls it first.
  if (session_thread_.joinable()) session_thread_.join();
  ClearSystemProxy();
  if (stats_thread_.joinable()) stats_thread_.join();
  if (xray_process_) {
    xray_process_->Close();
    xray_process_.reset();
  }
  xray_job_.Reset();
  {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    api_client_.reset();
    socks_port_.reset();
  }
  RemoveConfigFile();
  // Ports are let go only after xray is closed, so another preparation cannot get a port this xray
  // may still hold.
  session_ports_.Release();
  const std::lock_guard<std::mutex> lock(traffic_mutex_);
  uplink_bytes_ = 0;
  downlink_bytes_ = 0;
}

void ProxyService::RemoveConfigFile() {
  if (!temp_config_path_.empty() && PathExists(temp_config_path_)) {
    platform::DeleteFileW(temp_config_path_);
  }
}

void ProxyService::GetTrafficStats(std::uint64_t* up, std::uint64_t* down) {
  const std::lock_guard<std::mutex> lock(traffic_mutex_);
  // Either pointer may be null.
  if (up != nullptr) *up = uplink_bytes_;
  if (down != nullptr) *down = downlink_bytes_;
}

bool ProxyService::IsReady() const {
  return ready_;
}

bool ProxyService::SetSystemProxy(const std::string& host, std::uint16_t port) {
  return system_proxy_.Set(host, port);
}

bool ProxyService::ClearSystemProxy() {
  return system_proxy_.Restore();
}

bool ProxyService::InitApiClient() {
  const std::lock_guard<std::mutex> lock(session_mutex_);
  // An existing client is kept and reconfigured with the current api_server_, which is empty when
  // no API address was found.
  if (!api_client_) api_client_ = std::make_shared<XrayApiClient>();
  api_client_->Configure(this, api_server_);
  return true;
}

std::string ProxyService::GetCoreVersion() {
  // Asks the running API first; without a client or an answer, runs the executable with -version
  // and takes the number from its output.
  if (const std::shared_ptr<XrayApiClient> client = ApiClient()) {
    if (std::string line = client->GetVersion(); !line.empty()) return line;
  }
  const std::wstring xray = XrayPath();
  if (!xray.empty() && IsRegularFilePath(xray)) {
    if (const std::optional<std::string> version =
            FindXrayVersionNumber(RunXrayCommand(xray, "-version").output)) {
      return *version;
    }
  }
  return "Unknown";
}

}  // namespace norvane
