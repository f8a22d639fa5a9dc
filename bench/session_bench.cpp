// A VPN session on a simulated machine through the real test core, timed:
//   connect    Start to tunnel ready, less the fixed waits inside it (1000 ms
//              after xray starts, 400 after the interface is enabled, 300
//              after the address, 400 after the default route), as a ratio
//              to those waits; and Start to a protected tunnel (DNS leak
//              protection applied, the connect's last step), less those and
//              the 500 ms after the tunnel is ready
//   stop       the "Stop completed in N ms" figure of a running session, and
//              the stop with the DNS restore thread it starts done, as the
//              service's stop and the plugin's teardown wait for it
//   probe      the delay probe through the core's SOCKS inbound against curl
//              --socks5-hostname through the same port, both in microseconds
// Medians. Usage: session_bench [--iterations N] (default 5 sessions, 21
// probes each).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/session/delay_probe.h"
#include "engine/vpn_service.h"
#include "platform/file_system.h"
#include "platform/sim/identity.h"
#include "platform/sim/libraries.h"
#include "platform/sim/machine.h"
#include "tests/support/proxy_core.h"

namespace {

using bench::Clock;
using bench::CurlMicroseconds;
using bench::Median;
using bench::MicrosecondsSince;
using bench::MillisecondsSince;
using norvane::test::ProxyServer;

constexpr double kWaitsToReadyMs = 1000 + 400 + 300 + 400;
constexpr double kWaitsToProtectedMs = kWaitsToReadyMs + 500;
constexpr double kStopGoalMs = 200;
// What the connect prints once DNS leak protection is applied.
constexpr char kProtectedLine[] = "VPN Service: TUN interface configured and default route added";
constexpr int kProbesPerSession = 21;
constexpr wchar_t kLogPath[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

// Standard error's lines, kept rather than printed (the terminal would be
// timed too), with the time the first line starting with a prefix came.
class LineWatch : public std::streambuf {
 public:
  explicit LineWatch(std::string prefix) : prefix_(std::move(prefix)) {}

  // Forgets the line seen before.
  void Arm() {
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.reset();
  }

  // When the line came since Arm; none within the time.
  std::optional<Clock::time_point> Await(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return seen_.has_value(); });
    return seen_;
  }

  std::string Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_ + line_;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) Put(static_cast<char>(c));
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) Put(text[i]);
    return count;
  }

 private:
  void Put(char c) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (c != '\n') {
      line_ += c;
      return;
    }
    if (!seen_ && line_.rfind(prefix_, 0) == 0) {
      seen_ = Clock::now();
      changed_.notify_all();
    }
    text_ += line_ + '\n';
    line_.clear();
  }

  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> seen_;
  std::string line_;
  std::string text_;
};

bool PrepareMachine(const std::filesystem::path& root, std::string* error) {
  if (!bench::PrepareXrayMachine(root, error)) return false;
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  const std::wstring folder = bench::kEngineFolder;
  std::filesystem::create_symlink(NORVANE_TUN2SOCKS_STANDIN,
                                  platform::HostPath(folder + L"\\tun2socks.exe"));
  if (!platform::sim::PlaceSimLibrary(folder + L"\\wintun.dll", "wintun")) {
    *error = "cannot place wintun.dll";
    return false;
  }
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

struct Figures {
  std::vector<double> readyMs;
  std::vector<double> protectedMs;
  std::vector<double> stopFigureMs;
  std::vector<double> stopWithRestoreMs;
  std::vector<double> probeFigureMs;
  std::vector<double> probeUs;
  std::vector<double> curlUs;
};

bool AwaitReady(norvane::VpnService& service, Clock::time_point start) {
  while (!service.IsTunnelReady()) {
    if (MillisecondsSince(start) > 60000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Probe(int socksPort, const std::string& url, Figures* figures) {
  const Clock::time_point start = Clock::now();
  const int delay = norvane::MeasureDelayViaSocks(static_cast<std::uint16_t>(socksPort), url);
  const double probeUs = MicrosecondsSince(start);
  const double curlUs = CurlMicroseconds(socksPort, url);
  if (delay < 0 || curlUs < 0) {
    std::cerr << "probe: " << delay << " ms, curl: " << curlUs << " us\n";
    return false;
  }
  figures->probeFigureMs.push_back(delay);
  figures->probeUs.push_back(probeUs);
  figures->curlUs.push_back(curlUs);
  return true;
}

bool RunSession(norvane::VpnService& service, LineWatch& watch, const std::string& config,
                int socksPort, const std::string& url, Figures* figures) {
  watch.Arm();
  const Clock::time_point start = Clock::now();
  if (const std::string error = service.Start(config); !error.empty()) {
    std::cerr << "start: " << error << "\n";
    return false;
  }
  if (!AwaitReady(service, start)) {
    std::cerr << "the tunnel did not come up\n";
    return false;
  }
  figures->readyMs.push_back(MillisecondsSince(start));
  const std::optional<Clock::time_point> protectedAt = watch.Await(std::chrono::seconds(60));
  if (!protectedAt) {
    std::cerr << "the connect did not finish\n";
    return false;
  }
  figures->protectedMs.push_back(
      std::chrono::duration<double, std::milli>(*protectedAt - start).count());
  for (int probe = 0; probe < kProbesPerSession; ++probe) {
    if (!Probe(socksPort, url, figures)) return false;
  }
  const Clock::time_point stop = Clock::now();
  service.Stop();
  norvane::WaitForDnsRestoreThreads();
  figures->stopWithRestoreMs.push_back(MillisecondsSince(stop));
  figures->stopFigureMs.push_back(LastStopFigure());
  return true;
}

void Report(const Figures& figures) {
  bench::ReportBeyondWaits("connect", "tunnel ready", figures.readyMs, kWaitsToReadyMs);
  bench::ReportBeyondWaits("connect", "a protected tunnel (DNS leak protection applied)",
                           figures.protectedMs, kWaitsToProtectedMs);
  const double stop = Median(figures.stopFigureMs);
  std::printf(
      "stop of a running session: median \"Stop completed in\" %.0f ms, ratio to the goal "
      "%.2f (goal <= 200 ms); with its DNS restore done %.1f ms\n",
      stop, stop / kStopGoalMs, Median(figures.stopWithRestoreMs));
  const double probe = Median(figures.probeUs);
  const double curl = Median(figures.curlUs);
  std::printf(
      "delay probe: median %.0f us (its own figure %.0f ms), curl --socks5-hostname %.0f us, "
      "ratio %.3f, difference %.0f us (goal within 5 %% or 1 ms)\n",
      probe, Median(figures.probeFigureMs), curl, curl > 0 ? probe / curl : 0.0, probe - curl);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = bench::IterationsArgument(argc, argv, 5);
  const norvane::test::ScratchDir root;
  std::string error;
  if (!PrepareMachine(root.path() / "machine", &error)) {
    std::cerr << "machine: " << error << "\n";
    return 1;
  }
  const int socksPort = norvane::test::FreeLoopbackPort();
  const int apiPort = norvane::test::FreeLoopbackPort();
  ::setenv("XRAY_ADAPTER_API_PORT", std::to_string(apiPort).c_str(), 1);
  bench::Internet world;
  if (!bench::StartInternet(&world, &error)) {
    std::cerr << "servers: " << error << "\n";
    return 1;
  }
  const std::string url = world.Url();
  Figures figures;
  LineWatch watch(kProtectedLine);
  std::streambuf* terminal = std::cerr.rdbuf(&watch);
  bool ran = true;
  {
    norvane::VpnService service;
    for (int i = 0; ran && i < iterations; ++i) {
      ran = RunSession(service, watch, Config(socksPort, *world.server), socksPort, url, &figures);
    }
  }
  std::cerr.rdbuf(terminal);
  if (!ran) {
    std::cerr << watch.Text();
    return 1;
  }
  Report(figures);
  return 0;
}
