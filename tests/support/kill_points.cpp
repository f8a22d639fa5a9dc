#include "tests/support/kill_points.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/sim/faults.h"
#include "platform/sim/state.h"

namespace norvane::test {

namespace {

namespace sim = platform::sim;

// A rule that counts the calls and never fires.
constexpr std::uint32_t kNeverFires = std::numeric_limits<std::uint32_t>::max();

sim::FaultRule RuleFor(const std::string& program, const CallKind& kind) {
  sim::FaultRule rule;
  rule.call = kind.call;
  rule.match = kind.match;
  rule.program = program;
  return rule;
}

}  // namespace

std::string KillPoint::Describe() const {
  return kind.call + "[" + kind.match + "] #" + std::to_string(atCall);
}

std::vector<KillPoint> CountKillPoints(const std::string& program,
                                       const std::vector<CallKind>& kinds,
                                       const std::function<void()>& run) {
  for (const CallKind& kind : kinds) {
    sim::FaultRule rule = RuleFor(program, kind);
    rule.fromCall = kNeverFires;
    EXPECT_TRUE(sim::AddFaultRule(rule));
  }
  run();
  const std::vector<sim::FaultRule> counted = sim::Read<sim::FaultRules>().rules;
  EXPECT_TRUE(sim::ClearFaultRules());
  std::vector<KillPoint> points;
  for (std::size_t i = 0; i < kinds.size() && i < counted.size(); ++i) {
    for (std::uint32_t call = 1; call <= counted[i].seen; ++call) {
      points.push_back(KillPoint{kinds[i], call});
    }
  }
  return points;
}

void ArmKillPoint(const std::string& program, const KillPoint& point) {
  sim::FaultRule rule = RuleFor(program, point.kind);
  rule.fromCall = point.atCall;
  rule.error = sim::kFaultEndsProcess;
  ASSERT_TRUE(sim::AddFaultRule(rule));
}

}  // namespace norvane::test
