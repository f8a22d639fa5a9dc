// The tests' own hold on a simulated machine: identities, fault rules,
// snapshots of the whole state and the end of a machine's processes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/identity.h"
#include "tests/support/child_run.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::DiffSnapshots;
using norvane::test::MachineSnapshot;
using norvane::test::TestMachine;

// Lines are compared as counted sets within each section. Reordering is not a change, while a
// duplicate line lost shows as one removal. In the two-argument form, a changed processes section
// produces no diff.
TEST(SimMachineTest, DiffNamesEveryChangedLine) {
  const struct {
    MachineSnapshot before;
    MachineSnapshot after;
    const char* diff;
  } cases[] = {
      {{{"network", "a\nb\n"}}, {{"network", "a\nb\n"}}, ""},
      {{{"network", "a\nb\n"}}, {{"network", "b\na\n"}}, ""},
      {{{"network", "a\nb\n"}}, {{"network", "a\nc\n"}}, "- network: b\n+ network: c\n"},
      {{}, {{"faults", "r\n"}}, "+ faults: r\n"},
      {{{"wfp", "x\nx\n"}}, {{"wfp", "x\n"}}, "- wfp: x\n"},
      {{{"processes", "p1\n"}}, {{"processes", "p2\n"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DiffSnapshots(c.before, c.after), c.diff);
  // The three-argument call does report the processes line that was removed.
  EXPECT_EQ(DiffSnapshots({{"processes", "p1\n"}}, {}, {}), "- processes: p1\n");
}

TEST(SimMachineTest, SnapshotsSeeFaultRulesAndIdentitiesComeBack) {
  TestMachine machine;
  const MachineSnapshot before = norvane::test::TakeSnapshot();
  // Adding a fault rule shows up as an added faults line in the snapshot diff.
  norvane::test::AddFault({.call = "RegSetValueExW", .error = 5});
  EXPECT_NE(DiffSnapshots(before, norvane::test::TakeSnapshot()).find("+ faults: "),
            std::string::npos);
  const platform::sim::Identity ours = platform::sim::CurrentIdentity();
  {
    // RunAs switches the identity for its scope; leaving the scope puts the previous identity
    // back, as the check below shows.
    norvane::test::RunAs system(platform::sim::kLocalSystem);
    EXPECT_EQ(platform::sim::CurrentIdentity(), platform::sim::kLocalSystem);
  }
  EXPECT_EQ(platform::sim::CurrentIdentity(), ours);
}

TEST(SimMachineTest, EndingTheMachineEndsItsProcesses) {
  TestMachine machine;
  // The child sleeps for a minute, so only EndMachineProcesses can finish it within the 10-second
  // wait.
  std::vector<char> line = norvane::test::Writable(norvane::test::TestChildLine("sleep 60000"));
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                       nullptr, nullptr, platform::StartupInfo{}, &child));
  norvane::test::EndMachineProcesses();
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
}

}  // namespace
