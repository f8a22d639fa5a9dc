// A VPN session on a simulated machine through the real test core, timed:
//   connect  Start to tunnel ready, less the connect's fixed waits
//            (1000 + 400 + 300 + 400 + 500 ms), as a ratio to those waits
//   stop     the "Stop completed in N ms" figure of a running session
//   probe    the delay probe through the core's SOCKS inbound against
//            curl --socks5-hostname through the same port, medians
// Usage: session_bench [--iterations N] (default 5 sessions, 21 probes each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns_leak_protection.h"
#include "engine/session/delay_probe.h"
#include "engine/vpn_service.h"
#include "platform/file_system.h"
#include "platform/sim/identity.h"
#include "platform/sim/libraries.h"
#include "platform/sim/machine.h"
#include "tests/support/proxy_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::test::HttpServer;
using norvane::test::ProxyServer;

constexpr double kFixedWaitsMs = 1000 + 400 + 300 + 400 + 500;
constexpr double kStopGoalMs = 200;
constexpr int kProbesPerSession = 21;
constexpr wchar_t kEngineFolder[] = L"C:\\Program Files\\Norvane\\xray";
constexpr wchar_t kLogPath[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool PrepareMachine(const std::filesystem::path& root, std::string* error) {
  platform::sim::UseSimRoot(root);
  if (!platform::sim::InitMachine(error)) return false;
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  const std::wstring folder = kEngineFolder;
  if (!norvane::test::InstallXrayAdapter(platform::HostPath(folder + L"\\xray.exe"), error)) {
    return false;
  }
  std::filesystem::create_symlink(NORVANE_TUN2SOCKS_STANDIN,
                                  platform::HostPath(folder + L"\\tun2socks.exe"));
  for (const wchar_t* data : {L"\\geoip.dat", L"\\geosite.dat"}) {
    std::FILE* file = std::fopen(platform::HostPath(folder + data).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
  if (!platform::sim::PlaceSimLibrary(folder + L"\\wintun.dll", "wintun")) {
    *error = "cannot place wintun.dll";
    return false;
  }
  // Discovery finds the programs in the current directory's "xray" folder.
  std::filesystem::current_path(platform::HostPath(L"C:\\Program Files\\Norvane"));
  return true;
}

std::string Config(int socksPort, const ProxyServer& server) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(socksPort) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [)" +
         server.ClientOutbound("proxy") + R"(, {"tag": "direct", "protocol": "freedom"}],
  "norvaneMeta": {"panelHost": "127.0.0.5"}
})";
}

// Milliseconds of the last "Stop completed in Nms" line of the tunnel log.
double LastStopFigure() {
  std::FILE* file = std::fopen(platform::HostPath(kLogPath).c_str(), "rb");
  if (file == nullptr) return -1;
  std::string log;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    log.append(buffer, read);
  }
  std::fclose(file);
  static const std::regex stop(R"(Stop completed in (\d+)ms)");
  double figure = -1;
  for (std::sregex_iterator match(log.begin(), log.end(), stop), end; match != end; ++match) {
    figure = std::stod((*match)[1].str());
  }
  return figure;
}

// curl's own total time of one HEAD request through the SOCKS port, the
// host name resolved by the proxy.
double CurlMilliseconds(int socksPort, const std::string& url) {
  const std::string command =
      "curl -s -o /dev/null -I -w '%{time_total}' --socks5-hostname 127.0.0.1:" +
      std::to_string(socksPort) + " '" + url + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char text[64] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, pipe);
  ::pclose(pipe);
  return read > 0 ? std::atof(text) * 1000.0 : -1;
}

struct Figures {
  std::vector<double> connectMs;
  std::vector<double> stopMs;
  std::vector<double> probeMs;
  std::vector<double> curlMs;
};

bool RunSession(VpnService& service, const std::string& config, int socksPort,
                const std::string& url, Figures* figures) {
  const Clock::time_point start = Clock::now();
  if (const std::string error = service.Start(config); !error.empty()) {
    std::cerr << "start: " << error << "\n";
    return false;
  }
  while (!service.IsTunnelReady()) {
    if (MillisecondsSince(start) > 60000) {
      std::cerr << "the tunnel did not come up\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  figures->connectMs.push_back(MillisecondsSince(start));
  for (int probe = 0; probe < kProbesPerSession; ++probe) {
    figures->probeMs.push_back(MeasureDelayViaSocks(static_cast<std::uint16_t>(socksPort), url));
    figures->curlMs.push_back(CurlMilliseconds(socksPort, url));
  }
  service.Stop();
  WaitForDnsRestoreThreads();
  figures->stopMs.push_back(LastStopFigure());
  return true;
}

void Report(const Figures& figures) {
  const double connect = Median(figures.connectMs);
  const double overhead = connect - kFixedWaitsMs;
  std::printf(
      "connect: median %.1f ms to tunnel ready over %zu sessions; beyond the fixed "
      "waits %.1f ms, ratio %.3f (goal <= 0.05)\n",
      connect, figures.connectMs.size(), overhead, overhead / kFixedWaitsMs);
  const double stop = Median(figures.stopMs);
  std::printf(
      "stop of a running session: median \"Stop completed in\" %.0f ms, ratio to the goal "
      "%.2f (goal <= 200 ms)\n",
      stop, stop / kStopGoalMs);
  const double probe = Median(figures.probeMs);
  const double curl = Median(figures.curlMs);
  std::printf(
      "delay probe: median %.1f ms, curl --socks5-hostname %.2f ms, ratio %.2f, "
      "difference %.2f ms (goal within 5 %% or 1 ms)\n",
      probe, curl, curl > 0 ? probe / curl : 0.0, probe - curl);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 5;
  if (argc == 3 && std::string(argv[1]) == "--iterations") iterations = std::atoi(argv[2]);
  const norvane::test::ScratchDir root;
  std::string error;
  if (!PrepareMachine(root.path() / "machine", &error)) {
    std::cerr << "machine: " << error << "\n";
    return 1;
  }
  const int socksPort = norvane::test::FreeLoopbackPort();
  const int apiPort = norvane::test::FreeLoopbackPort();
  ::setenv("XRAY_ADAPTER_API_PORT", std::to_string(apiPort).c_str(), 1);
  const std::unique_ptr<ProxyServer> server =
      ProxyServer::Start(norvane::test::ProxyProtocol::kSocks, "127.0.0.3", &error);
  const std::unique_ptr<HttpServer> internet =
      server ? HttpServer::Start("127.0.0.4", &error) : nullptr;
  if (!internet) {
    std::cerr << "servers: " << error << "\n";
    return 1;
  }
  const std::string url = "http://" + internet->Endpoint() + "/";
  Figures figures;
  {
    VpnService service;
    for (int i = 0; i < iterations; ++i) {
      if (!RunSession(service, Config(socksPort, *server), socksPort, url, &figures)) return 1;
    }
  }
  Report(figures);
  return 0;
}
