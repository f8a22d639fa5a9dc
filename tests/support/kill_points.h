// Kill points for crash tests on the simulated machine: a fault rule that
// ends a program dead (platform::sim::kFaultEndsProcess) at its Nth call of
// a Windows call whose subject holds a text, as a crash or a kill there
// would. A dry run counts the calls, so that a test can stop the program at
// each of them in turn.
#pragma once

#include <cstdint>
#include <functional>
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

// Makes the program end dead at the kill point.
void ArmKillPoint(const std::string& program, const KillPoint& point);

}  // namespace norvane::test
