// Runs one VPN session on the machine it runs on (the simulated host on
// Linux), as the application does: the engine finds xray and tun2socks in
// the current directory's "xray" folder, starts the session and waits for the
// tunnel. Once the tunnel is up it says so and waits for a line on standard
// input (scripts/demo.sh shows the machine and moves traffic meanwhile), then
// prints the traffic counters and a delay through the tunnel, stops the
// session, says so and waits for one more line.
// Usage: session_demo CONFIG.json PROBE_URL
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "engine/dns/dns_leak_protection.h"
#include "engine/vpn_service.h"
#include "examples/demo_support.h"

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(60);
// The statistics thread asks the core about once a second.
constexpr auto kCounterPeriod = std::chrono::milliseconds(1200);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: session_demo CONFIG.json PROBE_URL\n";
    return 2;
  }
  std::string config;
  if (!demo::ReadWholeFile(argv[1], &config)) {
    std::cerr << "session_demo: cannot read " << argv[1] << "\n";
    return 1;
  }
  norvane::VpnService service;
  service.SetExitCallback([] { std::cout << "(the connect worker has ended)" << std::endl; });
  std::cout << "starting the session" << std::endl;
  if (const std::string error = service.Start(config); !error.empty()) {
    std::cout << "start refused: " << error << std::endl;
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  if (!demo::WaitUntil([&] { return service.IsTunnelReady(); }, kReadyTimeout)) {
    std::cout << "the tunnel did not come up; see the tunnel log" << std::endl;
    service.Stop();
    return 1;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "== tunnel up after " << elapsed.count() << " ms" << std::endl;
  demo::WaitForGo();

  std::this_thread::sleep_for(kCounterPeriod);
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  service.GetTrafficStats(&up, &down);
  std::cout << "traffic through the proxy: up " << up << " bytes, down " << down << " bytes"
            << std::endl;
  std::cout << "delay through the tunnel to " << argv[2] << ": "
            << service.GetConnectedServerDelay(argv[2]) << " ms" << std::endl;

  service.Stop();
  norvane::WaitForDnsRestoreThreads();
  std::cout << "== stopped" << std::endl;
  demo::WaitForGo();
  return 0;
}
