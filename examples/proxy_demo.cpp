// Runs one proxy-only session through the engine facade, as the plugin does
// in proxy mode: xray runs with the configuration behind the system proxy of
// the account that runs the program. Once the session is ready it says so
// and waits for a line on standard input (scripts/demo.sh shows the account's
// proxy settings and moves traffic meanwhile), then prints the traffic
// counters, the core's version and a delay through the session, stops it,
// says so and waits for one more line. The facade's exit-time teardown runs
// when the program returns.
// Usage: proxy_demo CONFIG.json PROBE_URL
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "examples/demo_support.h"
#include "facade/vpn_facade.h"

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
// The statistics thread asks the core about once a second.
constexpr auto kCounterPeriod = std::chrono::milliseconds(1200);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: proxy_demo CONFIG.json PROBE_URL\n";
    return 2;
  }
  std::string config;
  if (!demo::ReadWholeFile(argv[1], &config)) {
    std::cerr << "proxy_demo: cannot read " << argv[1] << "\n";
    return 1;
  }
  norvane::VpnFacade& facade = norvane::VpnFacade::Instance();
  std::cout << "starting the proxy-only session" << std::endl;
  if (std::string error; !facade.Start(config, true, &error)) {
    std::cout << "start refused: " << error << std::endl;
    return 1;
  }
  if (!demo::WaitUntil([&] { return facade.IsTunnelReady(); }, kReadyTimeout)) {
    std::cout << "the session did not become ready; see the engine's lines" << std::endl;
    return 1;
  }
  std::cout << "== proxy ready" << std::endl;
  demo::WaitForGo();

  std::this_thread::sleep_for(kCounterPeriod);
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  facade.GetTrafficStats(&up, &down);
  std::cout << "traffic through the core: up " << up << " bytes, down " << down << " bytes"
            << std::endl;
  std::cout << "core version: " << facade.GetCoreVersion() << std::endl;
  std::cout << "delay through the session to " << argv[2] << ": "
            << facade.GetConnectedServerDelay(argv[2]) << " ms" << std::endl;
  facade.Stop();
  std::cout << "== stopped" << std::endl;
  demo::WaitForGo();
  return 0;
}
