/*
 * Turns fault rules of the simulated machine into crash-test kill points. CountKillPoints adds one
 * counting rule per kind, runs once, reads back each rule's seen count and clears all rules, then
 * expands a count N into points 1 to N. SaveKillPoints stores only those counts, one line per kind
 * in the order of kinds, and LoadKillPoints rebuilds the same points from them. ArmKillPoint adds
 * the rule that ends the program at one point.
 */
#include "tests/support/kill_points.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/sim/faults.h"
#include "platform/sim/state.h"

namespace norvane::test {

namespace {

namespace sim = platform::sim;

// A rule that counts the calls and never fires.
constexpr std::uint32_t kNeverFires = std::numeric_limits<std::uint32_t>::max();
// More calls of one kind than any run of a crash test makes.
constexpr std::uint32_t kMostCallsOfAKind = 10000;

sim::FaultRule RuleFor(const std::string& program, const CallKind& kind) {
  sim::FaultRule rule;
  rule.call = kind.call;
  rule.match = kind.match;
  rule.program = program;
  return rule;
}

// "CALL<TAB>MATCH<TAB>COUNT", one line per kind.
std::string SavedLine(const CallKind& kind, std::uint32_t count) {
  return kind.call + "\t" + kind.match + "\t" + std::to_string(count);
}

// Accepts only this kind's exact "call TAB match TAB" prefix followed by decimal digits alone, up
// to kMostCallsOfAKind. "CreateProcessW\tcmd.exe /C\t3" gives 3, while an empty count, a trailing
// carriage return or 10001 give nothing.
std::optional<std::uint32_t> SavedCount(const std::string& line, const CallKind& kind) {
  const std::string prefix = kind.call + "\t" + kind.match + "\t";
  if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  const char* digits = line.data() + prefix.size();
  const char* end = line.data() + line.size();
  std::uint32_t count = 0;
  const auto [stop, error] = std::from_chars(digits, end, count);
  if (error != std::errc() || stop != end || count > kMostCallsOfAKind) return std::nullopt;
  return count;
}

void AddPoints(const CallKind& kind, std::uint32_t count, std::vector<KillPoint>* points) {
  for (std::uint32_t call = 1; call <= count; ++call) points->push_back(KillPoint{kind, call});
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
  // Kinds and read-back rules are paired by position, so the rules read must be exactly these, in
  // the order added; a count of 0 adds no point.
  for (std::size_t i = 0; i < kinds.size() && i < counted.size(); ++i) {
    AddPoints(kinds[i], counted[i].seen, &points);
  }
  return points;
}

bool SaveKillPoints(const std::filesystem::path& file, const std::vector<CallKind>& kinds,
                    const std::vector<KillPoint>& points) {
  std::ostringstream text;
  // Matches points by call and match, so a kind listed twice gets the same total on both of its
  // lines.
  for (const CallKind& kind : kinds) {
    std::uint32_t count = 0;
    for (const KillPoint& point : points) {
      if (point.kind.call == kind.call && point.kind.match == kind.match) ++count;
    }
    text << SavedLine(kind, count) << "\n";
  }
  // Written aside and renamed, so that a reader never sees half of it.
  const std::filesystem::path written = file.string() + ".new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    // A failed write returns before the rename, so any earlier file stays as it was; the rename
    // replaces it otherwise.
    if (!(out << text.str()) || !out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(written, file, error);
  return !error;
}

std::optional<std::vector<KillPoint>> LoadKillPoints(const std::filesystem::path& file,
                                                     const std::vector<CallKind>& kinds) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<KillPoint> points;
  std::string line;
  for (const CallKind& kind : kinds) {
    if (!std::getline(in, line)) return std::nullopt;
    const std::optional<std::uint32_t> count = SavedCount(line, kind);
    if (!count) return std::nullopt;
    AddPoints(kind, *count, &points);
  }
  // A line beyond the last kind makes the file invalid, just as a missing line does.
  if (std::getline(in, line)) return std::nullopt;
  return points;
}

void ArmKillPoint(const std::string& program, const KillPoint& point) {
  sim::FaultRule rule = RuleFor(program, point.kind);
  rule.fromCall = point.atCall;
  rule.error = sim::kFaultEndsProcess;
  // ASSERT_TRUE returns from here when the rule is refused, leaving nothing armed.
  ASSERT_TRUE(sim::AddFaultRule(rule));
}

}  // namespace norvane::test
