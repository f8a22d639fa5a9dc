// Proxy-only mode: the user's Xray configuration run by one xray.exe, with
// the system proxy of the account that runs the engine pointed at its SOCKS
// inbound and the traffic totals read from its statistics API. No adapter,
// route, DNS setting or firewall rule is touched. Progress, warnings and
// failures go to standard error only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/process/child_process.h"
#include "engine/tunnel_values.h"
#include "facade/local_ports.h"
#include "facade/system_proxy.h"
#include "facade/xray_api_client.h"
#include "platform/handle.h"

namespace norvane {

// Writes the configuration to a new file of its own in the temporary
// folder's "tavilo"; false when the folder or the file cannot be made.
bool WriteConfigFile(const std::string& config, std::wstring* out);

class ProxyService {
 public:
  // Finds xray once.
  ProxyService();
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Stops any session, writes and prepares the configuration, starts xray
  // and points the system proxy at its SOCKS inbound; true once both hold.
  // A failure changes nothing; its message for the user, when it has one
  // beyond the facade's own, goes to *error.
  bool Start(const std::string& config, std::string* error = nullptr);
  // Ends the session and undoes it; also when none ran.
  void Stop();
  void GetTrafficStats(std::uint64_t* up, std::uint64_t* down);
  // Whether a session's xray runs behind the system proxy.
  bool IsReady() const;
  // Called on the session thread when xray ends by itself; set before the
  // first start.
  void SetEndCallback(std::function<void()> onEnd);
  // The Xray core's version, never empty ("Unknown" when none can be told).
  std::string GetCoreVersion();
  // Milliseconds or -1: through the running session, or through a
  // temporary xray of the configuration.
  int GetConnectedServerDelay(const std::string& url);
  int GetServerDelay(const std::string& config, const std::string& url);

  // The first of proxy-only mode's candidate paths that is a regular file.
  static std::optional<std::wstring> FindXrayExecutable();
  // The first candidate folder that holds "geoip.dat".
  static std::optional<std::wstring> FindXrayAssets(const std::wstring& xrayPath);

  bool SetSystemProxy(const std::string& host, std::uint16_t port);
  // Puts the account's options back when a session changed them.
  bool ClearSystemProxy();
  // Creates or refreshes the API client from api_server_; always true.
  bool InitApiClient();
  std::wstring XrayPath();

 private:
  void RunSession();
  // Prepares the session's file and reads the API it names; the SOCKS port
  // the system proxy is to name, none when no SOCKS inbound listens there.
  std::optional<std::uint16_t> PrepareSession(const std::string& config);
  void PrepareXrayConfig(const std::wstring& configPath);
  bool StartXrayProcess(const std::string& configPath);
  // Undoes the start so far; the message, when not empty, goes to *error.
  bool FailStart(const char* message, std::string* error);
  void StatsLoop();
  void PollStats();
  void RemoveConfigFile();
  // Whether xray_process_ still runs.
  bool XrayRuns();
  // The session's end when xray is gone: the account's proxy options go
  // back, and the session is no longer ready.
  void EndWithXrayGone();
  std::shared_ptr<XrayApiClient> ApiClient();

  std::atomic<bool> running_{false};
  std::thread session_thread_;
  std::thread stats_thread_;
  std::string config_;
  std::mutex traffic_mutex_;
  std::uint64_t uplink_bytes_ = 0;
  std::uint64_t downlink_bytes_ = 0;
  std::unique_ptr<ChildProcess> xray_process_;
  // Ends xray with this process, however it ends.
  platform::UniqueHandle xray_job_;
  // Shared with the queries that use it, so that a stop cannot destroy it
  // under one.
  std::shared_ptr<XrayApiClient> api_client_;
  std::wstring temp_config_path_;
  std::wstring xray_path_;
  // Empty while the session's xray serves no API that can be told.
  std::string api_server_ = "127.0.0.1:" + std::to_string(kDefaultApiPort);
  // The tag of the API's own inbound, whose counters are the statistics
  // polls' traffic, not the user's.
  std::string api_tag_ = "api";
  // The SOCKS port of the prepared file that the session's xray runs, which
  // differs from the configuration's own when that one was busy.
  std::optional<std::uint16_t> socks_port_;
  std::mutex session_mutex_;
  SystemProxy system_proxy_;
  // The ports the session's xray listens on, from its preparation to its end.
  PortLease session_ports_;
  // Set once the session watches xray behind the system proxy; cleared when
  // xray is gone and by a stop.
  std::atomic<bool> ready_{false};
  std::function<void()> on_end_;
};

}  // namespace norvane
