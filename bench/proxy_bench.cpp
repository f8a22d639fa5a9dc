// Proxy-only mode on a simulated machine through the real test core, timed:
//   start   Start to Start's return with the SOCKS port accepting, and Start
//           to the session ready behind the system proxy, each less the
//           500 ms start check and the 500 ms Start lets xray settle before
//           it points the system proxy at it, as a ratio to both
//   probe   GetServerDelay's figure (its fixed 1200 ms wait is outside it)
//           against curl --socks5-hostname through an xray started with the
//           same configuration, asked as long after its start
// Medians. Usage: proxy_bench [--iterations N] (default 5 sessions, 5 probes
// after each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "facade/proxy_service.h"
#include "platform/file_system.h"
#include "platform/sim/machine.h"
#include "tests/support/proxy_core.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::MillisecondsSince;
using norvane::test::ProxyServer;

constexpr double kStartCheckMs = 500;
constexpr double kSettleMs = 500;
constexpr int kProbesPerSession = 5;
// GetServerDelay's wait between its xray's start and its probe.
constexpr auto kProbeSettle = std::chrono::milliseconds(1200);

std::string Config(int socksPort, const ProxyServer& server) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socksPort) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [)" +
         server.ClientOutbound("proxy") + R"(, {"tag": "direct", "protocol": "freedom"}]
})";
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

struct Figures {
  std::vector<double> acceptingMs;
  std::vector<double> readyMs;
  std::vector<double> probeMs;
  std::vector<double> curlMs;
};

bool RunSession(norvane::ProxyService& service, const std::string& config, int socksPort,
                Figures* figures) {
  const Clock::time_point start = Clock::now();
  if (!service.Start(config)) return false;
  while (!Accepts(socksPort)) {
    if (MillisecondsSince(start) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  figures->acceptingMs.push_back(MillisecondsSince(start));
  while (!service.IsReady()) {
    if (MillisecondsSince(start) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  figures->readyMs.push_back(MillisecondsSince(start));
  service.Stop();
  return true;
}

// curl through a core of its own, started with the configuration as the
// probe's is and asked as long after.
double CurlThroughFreshCore(const std::string& configFile, int socksPort, const std::string& url) {
  std::string error;
  const std::unique_ptr<norvane::test::CoreProcess> core = norvane::test::CoreProcess::Start(
      {norvane::test::XrayAdapterPath().string(), "-config", configFile}, {}, &error);
  if (!core) return -1;
  std::this_thread::sleep_for(kProbeSettle);
  return bench::CurlMicroseconds(socksPort, url) / 1000;
}

bool RunProbes(norvane::ProxyService& service, const std::string& config,
               const std::string& configFile, int socksPort, const std::string& url,
               Figures* figures) {
  for (int probe = 0; probe < kProbesPerSession; ++probe) {
    const int delay = service.GetServerDelay(config, url);
    const double curl = CurlThroughFreshCore(configFile, socksPort, url);
    if (delay < 0 || curl < 0) return false;
    figures->probeMs.push_back(delay);
    figures->curlMs.push_back(curl);
  }
  return true;
}

void Report(const Figures& figures) {
  bench::ReportBeyondWaits("start", "the return of Start with the SOCKS port accepting",
                           figures.acceptingMs, kStartCheckMs + kSettleMs);
  bench::ReportBeyondWaits("start", "the session ready behind the system proxy", figures.readyMs,
                           kStartCheckMs + kSettleMs);
  const double probe = Median(figures.probeMs);
  const double curl = Median(figures.curlMs);
  std::printf(
      "probe: GetServerDelay median %.0f ms against curl %.2f ms over %zu probes, ratio %.2f, "
      "difference %.2f ms (goal within 5 %% or 1 ms)\n",
      probe, curl, figures.probeMs.size(), curl > 0 ? probe / curl : 0.0, probe - curl);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = bench::IterationsArgument(argc, argv, 5);
  const norvane::test::ScratchDir root;
  std::string error;
  if (!bench::PrepareXrayMachine(root.path() / "machine", &error)) {
    std::cerr << "machine: " << error << "\n";
    return 1;
  }
  const int socksPort = norvane::test::FreeLoopbackPort();
  bench::Internet world;
  if (!bench::StartInternet(&world, &error)) {
    std::cerr << "servers: " << error << "\n";
    return 1;
  }
  const std::string url = world.Url();
  Figures figures;
  bench::KeptText lines;
  std::streambuf* terminal = std::cerr.rdbuf(&lines);
  bool ran = true;
  {
    norvane::ProxyService service;
    const std::string config = Config(socksPort, *world.server);
    const std::string configFile = root.Write("config.json", config).string();
    for (int i = 0; ran && i < iterations; ++i) {
      ran = RunSession(service, config, socksPort, &figures) &&
            RunProbes(service, config, configFile, socksPort, url, &figures);
    }
  }
  std::cerr.rdbuf(terminal);
  if (!ran) {
    std::cerr << lines.Text();
    return 1;
  }
  Report(figures);
  return 0;
}
