// A simulated machine ready for VPN sessions, the program that runs them and
// the "internet" they reach: the application (tests/support/session_host) in
// C:\Program Files\Norvane\norvane.exe with the real test core as
// xray\xray.exe, the tun2socks stand-in, the sim's wintun.dll and the data
// files beside it; a proxy server on 127.0.0.3 and an HTTP server on
// 127.0.0.4 standing for the internet.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/sim/faults.h"
#include "tests/support/proxy_core.h"
#include "tests/support/test_machine.h"

namespace norvane::test {

inline constexpr wchar_t kProductFolder[] = L"C:\\Program Files\\Norvane";
inline constexpr wchar_t kApplicationPath[] = L"C:\\Program Files\\Norvane\\norvane.exe";
// The application's current folder.
inline constexpr wchar_t kHostFolder[] = L"C:\\Users\\me";
inline constexpr wchar_t kEngineFolder[] = L"C:\\Program Files\\Norvane\\xray";
// Where the session writes its rewritten configuration.
inline constexpr wchar_t kTempConfigFolder[] = L"C:\\Users\\me\\AppData\\Local\\Temp\\tavilo_vpn";

// Names the machine resolves for the session's client meta.
inline constexpr char kPanelHost[] = "panel.norvane.test";
inline constexpr char kPanelAddress[] = "203.0.113.10";
inline constexpr char kDirectDomain[] = "direct.norvane.test";
inline constexpr char kDirectAddress[] = "203.0.113.11";
inline constexpr char kLanSubnet[] = "10.20.0.0/16";

// The machine's state documents by name, as platform::sim::StoredDocuments
// lists them.
using Snapshot = std::vector<std::pair<std::string, std::string>>;

// The engine's files in the xray folder.
enum class EngineFile { kXray, kTun2Socks, kWintun, kGeoip, kGeosite };

class SessionMachine : public TestMachine {
 public:
  // Every engine file in place; this test program and the programs it starts
  // run elevated.
  SessionMachine();
  // Ends every process the machine still runs but this one.
  ~SessionMachine();

  static std::wstring EngineFilePath(EngineFile file);
  // The file at its place in the xray folder, or at the path given.
  void PlaceEngineFile(EngineFile file, const std::wstring& path = L"") const;
  void PlaceEngineFiles() const;
  void RemoveEngineFile(EngineFile file) const;
  // A core that never ends, as xray.exe in the xray folder or at the path
  // given.
  void PlaceStalledCore(const std::wstring& path = L"") const;

  void AddFault(platform::sim::FaultRule rule) const;
  // The machine's state documents, with what dead processes left swept away
  // first, as any next change would.
  Snapshot SettledDocuments() const;
  // Ends every process of the machine but this one.
  void EndMachineProcesses() const;
  // Process ids of the running processes whose image has the file name.
  std::vector<std::uint32_t> RunningProcesses(const std::wstring& fileName) const;

  // What of a session's changes the machine still holds, one item a line,
  // sorted: running children, the tunnel address, the session's host routes
  // and LAN bypass route, the active tunnel default route, neutralised adapter DNS and metrics,
  // the firewall rule, WFP filters, the name-resolution policy values, the
  // backup files and the temporary configuration. Empty once a session has
  // been undone (the routes and metric that the adapter's persistent store
  // keeps are told in the main road's test).
  std::vector<std::string> SessionLeftovers() const;
};

// The proxy server and the HTTP server, and a user configuration that reaches
// them with a SOCKS inbound and a statistics API on ports of this test's own
// (the test core moves the API from 10086 through XRAY_ADAPTER_API_PORT).
class CoreWorld {
 public:
  CoreWorld();
  ~CoreWorld();
  CoreWorld(const CoreWorld&) = delete;
  CoreWorld& operator=(const CoreWorld&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int socksPort() const { return socksPort_; }
  // Where the core's statistics API listens in place of 127.0.0.1:10086.
  int apiPort() const { return apiPort_; }
  const HttpServer& internet() const { return *internet_; }
  const ProxyServer& server() const { return *server_; }

  // With the client meta (panel host, direct domain, LAN subnet, the SOCKS
  // port shared) unless `withMeta` is false.
  std::string Config(bool withMeta = true) const;
  // The text written to a host file, for the host program's "start".
  std::string ConfigFile(const std::string& text) const;

 private:
  std::string error_;
  int socksPort_ = 0;
  int apiPort_ = 0;
  ScratchDir dir_;
  std::unique_ptr<ProxyServer> server_;
  std::unique_ptr<HttpServer> internet_;
};

// A point of the connect, told by the first line the engine writes to
// standard error there (none: the tunnel is ready, read from the status).
struct ConnectStep {
  const char* name;
  const char* line;
  // The step is the configuration test of a core that never finishes it.
  bool stalledCore = false;
};

// For gtest's test names and messages.
inline void PrintTo(const ConnectStep& step, std::ostream* out) {
  *out << step.name;
}

inline const ConnectStep kConnectSteps[] = {
    {"ConfigurationTest", "", true},
    {"WaitAfterXrayStarted", "VPN Service: Xray started successfully"},
    {"Tun2SocksLaunch", "VPN Service: Starting Tun2Socks with command: "},
    {"AdapterWaitAndEnable", "VPN Service: Waiting for Norvane adapter..."},
    {"AddressCommand", "VPN Service: Executing: netsh interface ip set address"},
    {"ServerRoute", "VPN Service: Adding bypass route: "},
    {"DnsServerRoutes", "VPN Service: Adding DNS bypass routes..."},
    {"DefaultRoute", "VPN Service: Adding default route: "},
    {"WaitAfterReady", nullptr},
    {"Monitor", "VPN Service: TUN interface configured and default route added"},
};

// The application running on the machine, driven line by line (see
// tests/support/session_host.cpp for its commands).
class SessionHost {
 public:
  // Starts norvane.exe (or the program given, with the arguments) in
  // C:\Users\me (or the folder given) and waits for its "ready".
  explicit SessionHost(const SessionMachine& machine,
                       const std::wstring& program = kApplicationPath,
                       const std::wstring& folder = kHostFolder, const std::string& arguments = "");
  // Closes its input and waits for it to end; kills it after 60 s.
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  bool started() const { return started_; }
  std::uint32_t pid() const { return process_.processId; }

  // Sends the command and waits for the answer line that starts with
  // `answer` (the command's own word when empty); empty on time-out.
  std::string Command(const std::string& command, const std::string& answer = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // "start PATH", the answer after "start ".
  std::string Start(const std::string& configPath);
  void Stop() { Command("stop", "stopped"); }

  // The next unread output line that starts with the prefix; empty on
  // time-out.
  std::string Await(const std::string& prefix,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Output lines so far that start with the prefix.
  int Count(const std::string& prefix);
  // Whether the host's standard error (the engine's progress lines) shows the
  // text, at or after the offset, within the time. Standard error is read
  // apart from the answers, so a line may still be on its way when the
  // answer to a command has come.
  bool AwaitError(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  std::size_t from = 0);
  std::string ErrorText();

  // Waits until the connect is at the step (a stalled core's configuration
  // test runs, the step's line is written, or the tunnel is ready).
  bool AwaitStep(const ConnectStep& step);

  // Polls the status until the tunnel is ready: true once it is, false when
  // it is not within two minutes (a loaded machine runs its commands
  // slowly).
  bool AwaitReady();

  // Polls "status" until it holds the text; the last status line.
  std::string AwaitStatus(const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // SIGKILL, and waits for the process to end.
  void Kill();
  // Waits for the process to end; its exit code, or none on time-out.
  std::optional<std::uint32_t> WaitForExit(std::chrono::milliseconds timeout);

 private:
  void ReadOutput(platform::Handle readEnd);
  void ReadErrors(platform::Handle readEnd);

  const SessionMachine& machine_;
  platform::ProcessInformation process_;
  platform::Handle input_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<bool> read_;
  std::string errors_;
  // The host's answer marks read from standard error so far, one per line
  // of its standard output.
  std::size_t marks_ = 0;
  std::thread outputReader_;
  std::thread errorReader_;
};

// What changed in the machine's state documents between two snapshots, line
// by line: "+ name: line" for a line only the later one holds, "- name: line"
// for one only the earlier holds, sorted. Process ids with their start times
// read as "P/T" and GUIDs as "{G}"; the process table is left out.
std::vector<std::string> StateChanges(const Snapshot& before, const Snapshot& after);

// A machine, its internet and the application running on it, for one test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The application's progress lines and the tunnel log, for failures.
  std::string Diagnostics();

  SessionMachine machine_;
  CoreWorld world_;
  SessionHost host_{machine_};
};

// Milliseconds of the tunnel log's "Stop completed in Nms" lines, in order.
std::vector<int> StopDurations(const std::string& log);

}  // namespace norvane::test
