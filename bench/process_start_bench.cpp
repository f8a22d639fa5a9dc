// Starting a process on the simulated host as the machine's history grows:
// `cmd.exe /C exit 0` started, waited for and closed, on a machine where the
// benchmark has already started 1, 100 or 1000 processes the same way.
// Counters: the median start (median_ms) and the process table's size after
// the runs (rows).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "platform/text.h"

namespace {

constexpr std::uint32_t kEndWaitMs = 60000;

bool RunExitZero() {
  static const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
  std::string line = "cmd.exe /C exit 0";
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  platform::ProcessInformation child;
  if (!platform::CreateProcessA(interpreter.c_str(), writable.data(), false,
                                platform::kCreateNoWindow, nullptr, nullptr,
                                platform::StartupInfo{}, &child)) {
    return false;
  }
  const bool ended =
      platform::WaitForSingleObject(child.process, kEndWaitMs) == platform::kWaitObject0;
  platform::CloseHandle(child.thread);
  platform::CloseHandle(child.process);
  return ended;
}

// The machine for the count of earlier starts, made on first use: the
// library calls a benchmark again until it has run long enough, and each
// call finds the machine as the last one left it (with its runs added to the
// earlier ones). Machines of an earlier run of this program are remade.
bool UseMachineAfter(std::int64_t earlierStarts, const std::filesystem::path& base,
                     std::string* error) {
  static std::set<std::int64_t> made;
  const std::filesystem::path root = base / ("history-" + std::to_string(earlierStarts));
  platform::sim::UseSimRoot(root);
  if (made.count(earlierStarts) != 0) return true;
  std::filesystem::remove_all(root);
  if (!platform::sim::InitMachine(error)) return false;
  for (std::int64_t i = 0; i < earlierStarts; ++i) {
    if (!RunExitZero()) {
      *error = "an earlier start failed";
      return false;
    }
  }
  made.insert(earlierStarts);
  return true;
}

void CmdStartAfterEarlierStarts(benchmark::State& state) {
  const std::filesystem::path base = platform::sim::SimRoot();
  std::string error;
  if (!UseMachineAfter(state.range(0), base, &error)) {
    state.SkipWithError(error.c_str());
    platform::sim::UseSimRoot(base);
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunExitZero()) {
      state.SkipWithError("the start failed");
      break;
    }
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (!runs.empty()) {
    std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
    state.counters["median_ms"] = runs[runs.size() / 2];
  }
  state.counters["rows"] =
      static_cast<double>(platform::sim::Read<platform::sim::ProcessTable>().rows.size());
  platform::sim::UseSimRoot(base);
}

BENCHMARK(CmdStartAfterEarlierStarts)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
