// A process that runs a session dies at each call of its apply and its stop
// in turn (commands, metric and policy writes, the guard's commit, the move
// of a rewritten backup into place): the backup file then holds every
// adapter it had changed, and the next apply's first step, which puts back
// what the files hold, leaves the machine as it was before the session. The
// calls are counted once, by a case of their own, and the kill points are
// shared out among the other cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/dns_leak_protection.h"
#include "engine/vpn_service.h"
#include "platform/sim/faults.h"
#include "tests/engine/dns/dns_machine.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/child_run.h"
#include "tests/support/kill_points.h"

using namespace norvane;

namespace {

using norvane::test::ArmKillPoint;
using norvane::test::CallKind;
using norvane::test::CountKillPoints;
using norvane::test::DnsLeakChild;
using norvane::test::DnsMachine;
using norvane::test::KillPoint;
using norvane::test::kTunnelName;
using norvane::test::LoadKillPoints;
using norvane::test::MachineSnapshot;
using norvane::test::RunToEnd;
using norvane::test::SaveKillPoints;
using norvane::test::SessionDiff;
using norvane::test::SessionSnapshot;

constexpr char kChild[] = "dns_leak_child.exe";
constexpr int kShards = 3;

const std::vector<CallKind>& SessionCalls() {
  static const std::vector<CallKind> calls = {
      {"CreateProcessW", "cmd.exe /C"}, {"SetIpInterfaceEntry", ""},
      {"RegSetValueExW", "Disable"},    {"RegDeleteValueW", "Disable"},
      {"FwpmTransactionCommit0", ""},   {"MoveFileExW", "dns_restore.v1.new"},
  };
  return calls;
}

std::string SessionLine() {
  return DnsLeakChild(std::string("session ") + kTunnelName);
}

// The one change a death can leave for good: the policy's file is written
// after both values, as the policy's own rule has it, so a death between
// the first value and the file leaves that value set, with nothing that
// says it was not.
std::string LastingChange(const KillPoint& point) {
  if (point.kind.call == "RegSetValueExW" && point.atCall == 2) {
    return "+ registry: value name=DisableSmartNameResolution type=4 data=dword:1\n";
  }
  return "";
}

// Where the counting case leaves the kill points for the others (ctest
// names it); none when a case runs on its own.
std::optional<std::filesystem::path> SharedFile() {
  const char* file = std::getenv("NORVANE_TEST_SHARED_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(file);
}

std::vector<KillPoint> CountSessionKillPoints() {
  DnsMachine machine;
  return CountKillPoints(kChild, SessionCalls(), [] {
    const norvane::test::Finished run = RunToEnd(SessionLine());
    EXPECT_EQ(run.exitCode, 0u) << run.err;
  });
}

TEST(DnsCrashPoints, ASessionMakesEveryKindOfCall) {
  const auto file = SharedFile();
  // A count from an earlier run is never read for this one.
  if (file) std::filesystem::remove(*file);
  const std::vector<KillPoint> points = CountSessionKillPoints();
  for (const CallKind& kind : SessionCalls()) {
    EXPECT_TRUE(std::any_of(points.begin(), points.end(),
                            [&](const KillPoint& point) { return point.kind.call == kind.call; }))
        << "the session makes no " << kind.call << " call";
  }
  if (file) ASSERT_TRUE(SaveKillPoints(*file, SessionCalls(), points)) << *file;
}

// The kill points the counting case saved, or counted here without them.
std::vector<KillPoint> SessionKillPoints() {
  if (const auto file = SharedFile()) {
    if (auto saved = LoadKillPoints(*file, SessionCalls())) return *saved;
  }
  return CountSessionKillPoints();
}

class DnsCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(DnsCrashTest, ADeathAtAnyCallLeavesWhatTheNextApplyPutsBack) {
  const std::vector<KillPoint> points = SessionKillPoints();
  ASSERT_FALSE(points.empty());

  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < points.size(); i += kShards) {
    SCOPED_TRACE(points[i].Describe());
    DnsMachine machine;
    const MachineSnapshot before = SessionSnapshot();
    const std::vector<DnsBackupEntry> own = {machine.BackupOf("Ethernet"),
                                             machine.BackupOf("Wi-Fi")};
    ArmKillPoint(kChild, points[i]);
    const norvane::test::Finished run = RunToEnd(SessionLine());
    ASSERT_EQ(run.exitCode, 1u) << run.out << run.err;
    ASSERT_TRUE(platform::sim::ClearFaultRules());

    const std::vector<DnsBackupEntry> file = machine.Backups();
    for (const DnsBackupEntry& entry : own) {
      if (machine.BackupOf(entry.friendly_name) == entry) continue;
      EXPECT_NE(std::find(file.begin(), file.end(), entry), file.end())
          << entry.friendly_name << " was changed and is not in the backup";
    }

    VpnService next;
    VpnServiceTestPeer::RecoverPendingDnsBackup(next);
    EXPECT_EQ(SessionDiff(before, SessionSnapshot()), LastingChange(points[i]));
    EXPECT_FALSE(machine.Exists(DnsBackupPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DnsCrashTest, ::testing::Range(0, kShards));

}  // namespace
