// The VPN-mode text pipeline (client meta, rewrite, server extraction) on
// ordinary configurations of 4 KiB, 1 MiB and 16 MiB, beside a parse and dump
// of the same text with nlohmann/json as the yardstick. The rewrite writes
// tunnel-log lines; the same lines are written alone as well, so that the
// text work is told apart from the log writes. The ratios to the yardstick
// are printed for each size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config/client_meta.h"
#include "engine/tunnel_log.h"
#include "engine/vpn_service.h"
#include "platform/file_system.h"
#include "tests/engine/config/large_config.h"
#include "tests/engine/vpn_service_test_peer.h"

namespace {

constexpr wchar_t kLogPath[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";
// "2024-03-03 10:05:07 " before each line of the log.
constexpr std::size_t kStampLength = 20;

void RunPipeline(norvane::VpnService& service, const std::string& config) {
  std::string text = config;
  const norvane::ClientMeta meta = norvane::ParseClientMeta(text);
  norvane::VpnServiceTestPeer::PanelHost(service) = meta.panelHost;
  norvane::VpnServiceTestPeer::DirectDomains(service) = meta.directDomains;
  norvane::VpnServiceTestPeer::BlockedApps(service) = meta.blockedApps;
  std::string rewritten = service.InjectXrayConfig(text);
  std::string server = norvane::VpnService::ExtractServerAddress(text);
  benchmark::DoNotOptimize(rewritten.data());
  benchmark::DoNotOptimize(server.data());
}

std::vector<std::string> LogLines() {
  std::ifstream log(platform::HostPath(kLogPath), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line.size() > kStampLength ? line.substr(kStampLength) : std::string());
  }
  return lines;
}

// The lines the pipeline writes to the tunnel log for the configuration.
std::vector<std::string> PipelineLogLines(norvane::VpnService& service, const std::string& config) {
  const std::size_t before = LogLines().size();
  RunPipeline(service, config);
  std::vector<std::string> lines = LogLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  return lines;
}

// Progress lines go to the terminal in real use; here they would only
// measure the terminal.
class QuietStandardError {
 public:
  QuietStandardError() : terminal_(std::cerr.rdbuf(nullptr)) {}
  ~QuietStandardError() { std::cerr.rdbuf(terminal_); }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  std::streambuf* terminal_;
};

void VpnTextPipeline(benchmark::State& state) {
  const std::string config = norvane::test::LargeConfig(static_cast<std::size_t>(state.range(0)));
  const QuietStandardError quiet;
  norvane::VpnService service;
  for (auto _ : state) RunPipeline(service, config);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
}

// The pipeline's own tunnel-log lines for the size, written alone.
void PipelineLogWrites(benchmark::State& state) {
  const std::string config = norvane::test::LargeConfig(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> lines;
  {
    const QuietStandardError quiet;
    norvane::VpnService service;
    lines = PipelineLogLines(service, config);
  }
  for (auto _ : state) {
    for (const std::string& line : lines) norvane::WriteTunnelLog(line);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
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
BENCHMARK(PipelineLogWrites)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParseDump)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The console report, then per size: pipeline time over JSON time, and the
// pipeline's text work (its time less that of its log lines) over JSON time.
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
      if (name.rfind("PipelineLogWrites/", 0) == 0) logWrites_[size] = time;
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
      const auto logWrites = logWrites_.find(size);
      if (logWrites == logWrites_.end()) continue;
      const double text = pipeline - logWrites->second;
      out << "pipeline text work (less its tunnel-log lines) at " << size
          << " bytes: " << std::setprecision(4) << text
          << " ms, / JSON round trip: " << std::setprecision(3) << text / json->second << "\n";
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<long long, double> pipeline_;
  std::map<long long, double> logWrites_;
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
