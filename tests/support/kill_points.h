// Kill points for crash tests on the simulated machine: a fault rule that
// ends a program dead (platform::sim::kFaultEndsProcess) at its Nth call of
// a Windows call whose subject holds a text, as a crash or a kill there
// would. A dry run counts the calls, so that a test can stop the program at
// each of them in turn; the count can be saved for other test processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvane::test {

// The calls of one Windows call ("CreateProcessW") whose subject holds
// match (ignoring ASCII letter case; empty for every subject).
struct CallKind {
  std::string call;
  std::string match;
};

struct KillPoint {
  CallKind kind;
  // 1 for the first such call.
  std::uint32_t atCall = 1;
  // "CreateProcessW[cmd.exe /C] #3", for test traces.
  std::string Describe() const;
};

// Runs run once and counts the calls of each kind that the program (its
// image file name, "dns_leak_child.exe") makes meanwhile: one kill point
// per call, kind by kind in the order given. Leaves no fault rule behind.
std::vector<KillPoint> CountKillPoints(const std::string& program,
                                       const std::vector<CallKind>& kinds,
                                       const std::function<void()>& run);

// Writes how many points of each kind there are, for LoadKillPoints.
bool SaveKillPoints(const std::filesystem::path& file, const std::vector<CallKind>& kinds,
                    const std::vector<KillPoint>& points);

// The points that SaveKillPoints wrote for the same kinds, in the order
// CountKillPoints gives; none when the file is missing, or is not exactly one
// well-formed line for each of these kinds.
std::optional<std::vector<KillPoint>> LoadKillPoints(const std::filesystem::path& file,
                                                     const std::vector<CallKind>& kinds);

// Makes the program end dead at the kill point.
void ArmKillPoint(const std::string& program, const KillPoint& point);

}  // namespace norvane::test
