// Putting adapter DNS back when not everything goes right: restore steps
// that fail or time out, backups the next apply carries over, files that
// are damaged, name adapters that are gone or were planted to run commands.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/dns/dns_leak_protection.h"
#include "engine/vpn_service.h"
#include "platform/sim/faults.h"
#include "platform/sim/state.h"
#include "tests/engine/dns/dns_machine.h"
#include "tests/engine/dns/session_dns.h"
#include "tests/engine/vpn_service_test_peer.h"

namespace {

namespace sim = platform::sim;

using norvane::test::DnsMachine;
using norvane::test::kTunnelName;
using norvane::test::MachineSnapshot;
using norvane::test::SessionDiff;
using norvane::test::SessionSnapshot;

sim::FaultRule Rule(const std::string& call, const std::string& match, const std::string& program,
                    std::uint32_t error, std::uint32_t fromCall = 1) {
  sim::FaultRule rule;
  rule.call = call;
  rule.match = match;
  rule.program = program;
  rule.error = error;
  rule.fromCall = fromCall;
  return rule;
}

// A session whose DNS leak protection has been applied.
class DnsRestoreTest : public ::testing::Test {
 protected:
  DnsRestoreTest() : before_(SessionSnapshot()) {
    service_.ApplyDnsLeakProtection(kTunnelName);
    saved_ = machine_.Backups();
    machine_.TakeLog();
  }

  ~DnsRestoreTest() override {
    sim::ClearFaultRules();
    StopSessionDns(service_);
  }

  // What the session's restore thread does with its list.
  std::vector<DnsBackupEntry> RestoreSaved() {
    const std::lock_guard<std::mutex> lock(g_dnsStateMutex);
    return RestoreDnsBackup(saved_);
  }

  DnsMachine machine_;
  MachineSnapshot before_;
  VpnService service_;
  std::vector<DnsBackupEntry> saved_;
};

TEST_F(DnsRestoreTest, AStepThatFailsOrTimesOutKeepsItsAdaptersBackupUntilTheNextRecovery) {
  const std::string wifi =
      "netsh interface ipv4 set dns name=\"Wi-Fi\" static 10.0.0.53 primary "
      "validate=no";
  const std::string add =
      "netsh interface ipv4 add dns name=\"Wi-Fi\" 10.0.0.54 index=2 validate=no";
  const std::string ipv6 = "netsh interface ipv6 set dns name=\"Wi-Fi\" dhcp";
  struct Case {
    const char* what;
    sim::FaultRule rule;
    std::string logged;
  };
  const Case cases[] = {
      {"the interpreter cannot start", Rule("CreateProcessW", "cmd.exe /C " + wifi, "", 5),
       "@ CMD spawn fail (5): " + wifi + "\r\n"},
      {"netsh cannot start", Rule("CreateProcessW", add, "cmd.exe", 5),
       "@ CMD exit=1: " + add + "\r\n"},
      {"netsh does not end", Rule("CreateProcessW", ipv6, "cmd.exe", sim::kFaultHangsProcess),
       "@ CMD timeout: " + ipv6 + "\r\n@ CMD exit=1: " + ipv6 + "\r\n"},
      {"the metric cannot be written", Rule("SetIpInterfaceEntry", "", "", 87, 2), ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim::AddFaultRule(c.rule));
    const std::vector<DnsBackupEntry> kept = RestoreSaved();
    ASSERT_TRUE(sim::ClearFaultRules());
    EXPECT_EQ(kept, std::vector<DnsBackupEntry>{saved_[1]}) << c.what;
    EXPECT_EQ(machine_.Backups(), kept) << c.what;
    EXPECT_EQ(machine_.BackupOf("Ethernet"), saved_[0]) << c.what;
    const std::string log = machine_.TakeLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("@ dns-leak: restored DNS on Ethernet\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("@ dns-leak: restoring DNS on Wi-Fi failed; its backup is kept\r\n"),
              std::string::npos)
        << log;

    RecoverDnsBackupBeforeConnect();
    EXPECT_EQ(machine_.BackupOf("Wi-Fi"), saved_[1]) << c.what;
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << c.what;
    machine_.TakeLog();
  }
}

TEST_F(DnsRestoreTest, TheNextApplyCarriesOverABackupItCouldNotPutBack) {
  // As in a new process after a crash: the settings are on disk only.
  VpnServiceTestPeer::DnsBackups(service_).clear();
  ASSERT_TRUE(sim::AddFaultRule(
      Rule("CreateProcessW", "cmd.exe /C netsh interface ipv4 set dns name=\"Wi-Fi\"", "", 5)));
  service_.ApplyDnsLeakProtection(kTunnelName);
  ASSERT_TRUE(sim::ClearFaultRules());
  EXPECT_EQ(machine_.Backups(), (std::vector<DnsBackupEntry>{saved_[1], saved_[0]}))
      << "Wi-Fi's own settings, not the protection's";
  StopSessionDns(service_);
  EXPECT_EQ(SessionDiff(before_, SessionSnapshot()), "");
}

TEST_F(DnsRestoreTest, EntriesForAdaptersThatAreGoneStayInTheBackup) {
  DnsBackupEntry gone = saved_[0];
  gone.friendly_name = "USB Ethernet";
  saved_.insert(saved_.begin(), gone);
  EXPECT_EQ(RestoreSaved(), std::vector<DnsBackupEntry>{gone});
  EXPECT_EQ(machine_.Backups(), std::vector<DnsBackupEntry>{gone});
  EXPECT_EQ(machine_.BackupOf("Ethernet"), saved_[1]);
  EXPECT_EQ(machine_.BackupOf("Wi-Fi"), saved_[2]);
  EXPECT_NE(machine_.TakeLog().find(
                "@ dns-leak: DNS backup entry not restored (no such adapter); it is kept\r\n"),
            std::string::npos);
}

TEST_F(DnsRestoreTest, ATruncatedFileRestoresWhatItStillHolds) {
  const std::string file = machine_.ReadFile(DnsBackupPath());
  // Cut after the Wi-Fi entry's index: its name survives, the rest reads as
  // the defaults (DHCP, no metric).
  const std::size_t cut = file.find('\n', file.find("Wi-Fi\n") + 6) + 1;
  machine_.WriteFile(DnsBackupPath(), file.substr(0, cut));
  RecoverDnsBackupBeforeConnect();
  EXPECT_EQ(machine_.BackupOf("Ethernet"), saved_[0]);
  EXPECT_TRUE(machine_.DnsServers("Wi-Fi").empty()) << "put back on DHCP, which it lacks";
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
}

TEST_F(DnsRestoreTest, AFileOfAnotherVersionIsLeftAsItIs) {
  const sim::Network network = sim::Read<sim::Network>();
  machine_.WriteFile(DnsBackupPath(), "v2\n0\n");
  RecoverDnsBackupBeforeConnect();
  EXPECT_EQ(sim::Read<sim::Network>(), network);
  EXPECT_EQ(machine_.ReadFile(DnsBackupPath()), "v2\n0\n");
  EXPECT_EQ(machine_.TakeLog(), "@ dns-leak: unknown DNS backup version\r\n");
}

DnsBackupEntry Planted(const std::string& name, std::vector<std::string> servers) {
  DnsBackupEntry planted;
  planted.friendly_name = name;
  planted.dns_servers = std::move(servers);
  return planted;
}

// Any local user can write the backup's folder: a planted file must run
// nothing it names.
TEST(PlantedDnsBackupTest, NamesAndServersThatCouldRunCommandsNeverReachOne) {
  DnsMachine machine;
  const std::vector<DnsBackupEntry> hostile = {
      Planted("Wi-Fi\" & calc.exe & \"", {}),
      Planted("%ComSpec%", {}),
      Planted("Wi-Fi\r", {}),
      Planted("Wi-Fi\\", {"10.0.0.9"}),
      Planted("Wi-Fi", {"10.0.0.9 & calc.exe"}),
      Planted("Wi-Fi", {"010.0.0.9"}),
      Planted("Wi-Fi", {"10.0.0.9", "10.0.0.256"}),
  };
  std::vector<DnsBackupEntry> planted = hostile;
  planted.push_back(Planted("Ethernet", {"10.0.0.7"}));
  ASSERT_TRUE(SaveDnsBackup(planted));
  for (const char* spied : {"Wi-Fi", "calc", "ComSpec"}) {
    ASSERT_TRUE(sim::AddFaultRule(
        Rule("CreateProcessW", spied, "", 0, std::numeric_limits<std::uint32_t>::max())));
  }
  machine.TakeLog();

  RecoverDnsBackupBeforeConnect();

  for (const sim::FaultRule& spy : sim::Read<sim::FaultRules>().rules) {
    EXPECT_EQ(spy.seen, 0u) << "a command holding " << spy.match << " ran";
  }
  EXPECT_EQ(machine.DnsServers("Ethernet"), std::vector<std::string>{"10.0.0.7"})
      << "a sound entry in the same file is put back";
  EXPECT_FALSE(machine.Exists(DnsBackupPath())) << "what can never be put back is not kept";
  const std::string log = machine.TakeLog();
  for (const char* line : {
           "@ dns-leak: DNS backup entry refused (an adapter name unsafe for netsh); it is "
           "dropped\r\n",
           "@ dns-leak: DNS backup entry refused (a saved server that is not an IPv4 "
           "address); it is dropped\r\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("calc"), std::string::npos) << "no planted text reaches the log";
}

// Were a refused entry kept, the apply would take it for the adapter's own
// settings and save nothing else; the stop could then put nothing back.
TEST(PlantedDnsBackupTest, ARefusedEntryDoesNotStandForItsAdapterInTheSession) {
  DnsMachine machine;
  const MachineSnapshot before = SessionSnapshot();
  const std::vector<DnsBackupEntry> own = {machine.BackupOf("Ethernet"), machine.BackupOf("Wi-Fi")};
  ASSERT_TRUE(SaveDnsBackup({Planted("Wi-Fi", {"10.0.0.9 & calc.exe"})}));
  VpnService service;
  service.ApplyDnsLeakProtection(kTunnelName);
  EXPECT_EQ(machine.Backups(), own);
  StopSessionDns(service);
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "");
  EXPECT_FALSE(machine.Exists(DnsBackupPath()));
}

}  // namespace
