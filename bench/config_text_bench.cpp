// The VPN-mode text pipeline (client meta, rewrite, server extraction) on
// ordinary configurations of 4 KiB, 1 MiB and 16 MiB, beside a parse and dump
// of the same text with nlohmann/json as the yardstick. The ratio of the two
// is printed for each size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config/client_meta.h"
#include "engine/vpn_service.h"
#include "tests/engine/large_config.h"
#include "tests/engine/vpn_service_test_peer.h"

namespace {

void VpnTextPipeline(benchmark::State& state) {
  const std::string config = norvane::test::LargeConfig(static_cast<std::size_t>(state.range(0)));
  VpnService service;
  // Progress lines go to the terminal in real use; here they would only
  // measure the terminal.
  std::streambuf* terminal = std::cerr.rdbuf(nullptr);
  for (auto _ : state) {
    std::string text = config;
    const ClientMeta meta = ParseClientMeta(text);
    VpnServiceTestPeer::PanelHost(service) = meta.panelHost;
    VpnServiceTestPeer::DirectDomains(service) = meta.directDomains;
    VpnServiceTestPeer::BlockedApps(service) = meta.blockedApps;
    std::string rewritten = service.InjectXrayConfig(text);
    std::string server = VpnService::ExtractServerAddress(text);
    benchmark::DoNotOptimize(rewritten.data());
    benchmark::DoNotOptimize(server.data());
  }
  std::cerr.rdbuf(terminal);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
}

void JsonParseDump(benchmark::State& state) {
  const std::string config = norvane::test::LargeConfig(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string dumped = nlohmann::json::parse(config).dump();
    benchmark::DoNotOptimize(dumped.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
}

BENCHMARK(VpnTextPipeline)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParseDump)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The console report, then one line per size: pipeline time over JSON time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const long long size = std::stoll(name.substr(slash + 1));
      const double time = run.GetAdjustedRealTime();
      if (name.rfind("VpnTextPipeline/", 0) == 0) pipeline_[size] = time;
      if (name.rfind("JsonParseDump/", 0) == 0) json_[size] = time;
    }
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    for (const auto& [size, pipeline] : pipeline_) {
      const auto json = json_.find(size);
      if (json == json_.end() || json->second <= 0) continue;
      out << "pipeline / JSON round trip at " << size << " bytes: " << std::fixed
          << std::setprecision(3) << pipeline / json->second << "\n";
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<long long, double> pipeline_;
  std::map<long long, double> json_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
