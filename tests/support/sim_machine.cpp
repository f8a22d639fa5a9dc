/*
 * Implements the simulated-machine test helpers. RunAs swaps the current identity and puts the
 * previous one back when it is destroyed. A snapshot copies every stored document, and
 * DiffSnapshots compares two snapshots document by document as multisets of lines.
 * EndMachineProcesses sends SIGKILL to processes in the machine's process table.
 */
#include "tests/support/sim_machine.h"

#include <signal.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/processes.h"
#include "platform/sim/state.h"

namespace norvane::test {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines of `from` that `other` lacks, counted as a multiset, in order.
std::vector<std::string> Missing(const std::vector<std::string>& from,
                                 std::vector<std::string> other) {
  std::vector<std::string> missing;
  for (const std::string& line : from) {
    const auto found = std::find(other.begin(), other.end(), line);
    if (found == other.end()) {
      missing.push_back(line);
    } else {
      // Erasing the matched copy lets each line of `other` match only once: {a, a} against {a}
      // leaves one "a" missing.
      other.erase(found);
    }
  }
  return missing;
}

std::string Text(const MachineSnapshot& snapshot, const std::string& name) {
  const auto found = snapshot.find(name);
  // An absent document reads as empty, so a document that appears or vanishes shows every one of
  // its lines as added or removed.
  return found == snapshot.end() ? std::string() : found->second;
}

}  // namespace

RunAs::RunAs(const platform::sim::Identity& identity)
    : previous_(platform::sim::CurrentIdentity()) {
  platform::sim::SetCurrentIdentity(identity);
}

RunAs::~RunAs() {
  platform::sim::SetCurrentIdentity(previous_);
}

void AddFault(const platform::sim::FaultRule& rule) {
  // A failed ASSERT_TRUE returns only from this helper; the calling test goes on running after the
  // fatal failure.
  ASSERT_TRUE(platform::sim::AddFaultRule(rule)) << "cannot store the fault rule for " << rule.call;
}

MachineSnapshot TakeSnapshot() {
  MachineSnapshot snapshot;
  for (auto& [name, text] : platform::sim::StoredDocuments()) snapshot[name] = text;
  return snapshot;
}

std::string DiffSnapshots(const MachineSnapshot& before, const MachineSnapshot& after,
                          const std::vector<std::string>& ignoredDocuments) {
  std::vector<std::string> names;
  // Names from `before` come first, then names only in `after`, so each document is compared once.
  for (const auto& [name, text] : before) names.push_back(name);
  for (const auto& [name, text] : after) {
    if (!before.contains(name)) names.push_back(name);
  }
  std::string diff;
  for (const std::string& name : names) {
    if (std::find(ignoredDocuments.begin(), ignoredDocuments.end(), name) !=
        ignoredDocuments.end()) {
      continue;
    }
    const std::vector<std::string> old = Lines(Text(before, name));
    const std::vector<std::string> now = Lines(Text(after, name));
    // Lines are matched by count, not position, so a reordered document yields no diff lines.
    for (const std::string& line : Missing(old, now)) diff += "- " + name + ": " + line + "\n";
    for (const std::string& line : Missing(now, old)) diff += "+ " + name + ": " + line + "\n";
  }
  return diff;
}

void EndMachineProcesses() {
  const platform::sim::Owner self = platform::sim::CurrentOwner();
  const auto table = platform::sim::Read<platform::sim::ProcessTable>();
  for (const platform::sim::ProcessRow& row : table.rows) {
    // The caller, rows not marked running and processes no longer alive are skipped.
    if (!row.running || row.process == self || !platform::sim::IsAlive(row.process)) continue;
    ::kill(static_cast<pid_t>(row.process.pid), SIGKILL);
  }
}

}  // namespace norvane::test
