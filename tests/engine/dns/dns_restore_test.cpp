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

using namespace norvane;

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

// An entry stays only while its IPv4 servers or its metric are not back:
// a failed IPv6 step is logged, as an adapter may have no IPv6 at all.
TEST_F(DnsRestoreTest, AStepThatFailsKeepsItsAdaptersBackupWhileItsIpv4OrMetricIsNotBack) {
  const std::string wifi =
      "netsh interface ipv4 set dns name=\"Wi-Fi\" static 10.0.0.53 primary "
      "validate=no";
  const std::string add =
      "netsh interface ipv4 add dns name=\"Wi-Fi\" 10.0.0.54 index=2 validate=no";
  const std::string third =
      "netsh interface ipv4 add dns name=\"Wi-Fi\" 10.0.0.55 index=3 validate=no";
  const std::string ipv6 = "netsh interface ipv6 set dns name=\"Wi-Fi\" dhcp";
  struct Case {
    const char* what;
    sim::FaultRule rule;
    std::string logged;
    bool kept;
  };
  const Case cases[] = {
      {"the interpreter cannot start", Rule("CreateProcessW", "cmd.exe /C " + wifi, "", 5),
       "@ CMD spawn fail (5): " + wifi + "\r\n", true},
      {"netsh cannot start", Rule("CreateProcessW", add, "cmd.exe", 5),
       "@ CMD exit=1: " + add + "\r\n", true},
      {"netsh does not end", Rule("CreateProcessW", third, "cmd.exe", sim::kFaultHangsProcess),
       "@ CMD timeout: " + third + "\r\n@ CMD exit=1: " + third + "\r\n", true},
      {"the metric cannot be written", Rule("SetIpInterfaceEntry", "", "", 87, 2), "", true},
      {"the IPv6 step fails", Rule("CreateProcessW", ipv6, "cmd.exe", 5),
       "@ CMD exit=1: " + ipv6 + "\r\n", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim::AddFaultRule(c.rule));
    const std::vector<DnsBackupEntry> kept = RestoreSaved();
    ASSERT_TRUE(sim::ClearFaultRules());
    const std::vector<DnsBackupEntry> expected =
        c.kept ? std::vector<DnsBackupEntry>{saved_[1]} : std::vector<DnsBackupEntry>{};
    EXPECT_EQ(kept, expected) << c.what;
    EXPECT_EQ(machine_.Backups(), kept) << c.what;
    EXPECT_EQ(machine_.BackupOf("Ethernet"), saved_[0]) << c.what;
    const std::string log = machine_.TakeLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("@ dns-leak: restored DNS on Ethernet\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("@ dns-leak: restoring DNS on Wi-Fi failed; its backup is kept\r\n") !=
                  std::string::npos,
              c.kept)
        << log;

    RecoverDnsBackupBeforeConnect();
    EXPECT_EQ(machine_.BackupOf("Wi-Fi"), saved_[1]) << c.what;
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << c.what;
    machine_.TakeLog();
    service_.ApplyDnsLeakProtection(kTunnelName);
    saved_ = machine_.Backups();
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

// Kept within the bounds, so that an unplugged adapter gets its settings
// back when it returns; logged once a session, not once an entry.
TEST_F(DnsRestoreTest, EntriesForAdaptersThatAreGoneStayInTheBackup) {
  DnsBackupEntry gone = saved_[0];
  gone.friendly_name = "USB Ethernet";
  DnsBackupEntry dock = saved_[0];
  dock.friendly_name = "Dock Ethernet";
  const std::vector<DnsBackupEntry> absent = {gone, dock};
  // As a session that ended without its stop leaves them.
  std::vector<DnsBackupEntry> left = absent;
  left.insert(left.end(), saved_.begin(), saved_.end());
  ASSERT_TRUE(SaveDnsBackup(left));
  VpnServiceTestPeer::DnsBackups(service_).clear();

  RecoverDnsBackupBeforeConnect();
  EXPECT_EQ(machine_.Backups(), absent);
  EXPECT_EQ(machine_.BackupOf("Ethernet"), saved_[0]);
  EXPECT_EQ(machine_.BackupOf("Wi-Fi"), saved_[1]);
  service_.ApplyDnsLeakProtection(kTunnelName);
  EXPECT_EQ(machine_.Backups(), left);
  StopSessionDns(service_);
  EXPECT_EQ(machine_.Backups(), absent);
  const std::string line =
      "@ dns-leak: 2 DNS backup entry(ies) not restored (no such adapter); kept\r\n";
  std::string log = machine_.TakeLog();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  RecoverDnsBackupBeforeConnect();
  log = machine_.TakeLog();
  EXPECT_NE(log.find(line), std::string::npos) << "the next session logs them again\n" << log;
}

// The bound is on what is kept for adapters that are gone: a backup full
// of them still lets the present adapters be protected, and beyond the
// bound the oldest of them go, logged.
TEST_F(DnsRestoreTest, AdaptersThatAreGoneNeverCrowdOutThoseThatArePresent) {
  std::vector<DnsBackupEntry> gone;
  for (std::size_t i = 0; i < kMaxAbsentDnsBackupEntries + 2; ++i) {
    DnsBackupEntry entry = saved_[0];
    entry.friendly_name = "USB Ethernet " + std::to_string(i);
    gone.push_back(entry);
  }
  const std::vector<DnsBackupEntry> kept(gone.begin() + 2, gone.end());
  struct Case {
    const char* what;
    std::vector<DnsBackupEntry> absent;
    const char* dropped;
  };
  const Case cases[] = {
      {"as many as the bound", kept, nullptr},
      {"two more than the bound", gone,
       "@ dns-leak: 2 DNS backup entry(ies) of absent adapters dropped, oldest first (at "
       "most 64 are kept)\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<DnsBackupEntry> left = c.absent;
    left.insert(left.end(), saved_.begin(), saved_.end());
    ASSERT_TRUE(SaveDnsBackup(left)) << c.what;
    VpnServiceTestPeer::DnsBackups(service_).clear();
    machine_.TakeLog();

    service_.ApplyDnsLeakProtection(kTunnelName);
    std::vector<DnsBackupEntry> protectedMachine = kept;
    protectedMachine.insert(protectedMachine.end(), saved_.begin(), saved_.end());
    EXPECT_EQ(machine_.Backups(), protectedMachine) << c.what;
    EXPECT_EQ(machine_.DnsServers("Wi-Fi"), std::vector<std::string>{"127.0.0.1"}) << c.what;
    const std::string log = machine_.TakeLog();
    EXPECT_EQ(log.find("left as it is"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(c.dropped != nullptr && log.find(c.dropped) != std::string::npos,
              c.dropped != nullptr)
        << c.what << "\n"
        << log;
    StopSessionDns(service_);
    EXPECT_EQ(machine_.Backups(), kept) << c.what;
  }
  ASSERT_TRUE(SaveDnsBackup({}));
}

// A file the writer could not have left is set aside for a person, whole,
// and nothing it holds is acted on; an entry that lists a server twice is
// put back with it once.
TEST_F(DnsRestoreTest, AFileLeftBehindIsTakenOnlyWhenWhole) {
  const std::string file = machine_.ReadFile(DnsBackupPath());
  DnsBackupEntry twice = saved_[1];
  twice.dns_servers.push_back(twice.dns_servers.front());
  ASSERT_TRUE(SaveDnsBackup({saved_[0], twice}));
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"a server listed twice", machine_.ReadFile(DnsBackupPath()), true},
      {"cut after an adapter's name", file.substr(0, file.find("Wi-Fi\n") + 6), false},
  };
  for (const Case& c : cases) {
    VpnServiceTestPeer::DnsBackups(service_).clear();
    machine_.WriteFile(DnsBackupPath(), c.text);
    RecoverDnsBackupBeforeConnect();
    EXPECT_EQ(machine_.BackupOf("Ethernet") == saved_[0], c.taken) << c.what;
    EXPECT_EQ(machine_.BackupOf("Wi-Fi") == saved_[1], c.taken) << c.what;
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << c.what;
    EXPECT_EQ(machine_.ReadFile(DnsBackupPath() + L".refused"), c.taken ? "" : c.text) << c.what;
    service_.ApplyDnsLeakProtection(kTunnelName);
  }
  // The protection's own settings now stand for the adapters' until the
  // person puts them right.
  saved_ = machine_.Backups();
  machine_.Remove(DnsBackupPath() + L".refused");
}

TEST_F(DnsRestoreTest, AFileOfAnotherVersionIsSetAsideAndActedOnInNoWay) {
  const sim::Network network = sim::Read<sim::Network>();
  machine_.WriteFile(DnsBackupPath(), "v3\n0\n");
  RecoverDnsBackupBeforeConnect();
  EXPECT_EQ(sim::Read<sim::Network>(), network);
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
  EXPECT_EQ(machine_.ReadFile(DnsBackupPath() + L".unknown-1"), "v3\n0\n");
  EXPECT_EQ(machine_.TakeLog(),
            "@ dns-leak: unknown DNS backup version; set aside as dns_restore.v1.unknown-1\r\n");
  machine_.Remove(DnsBackupPath() + L".unknown-1");
}

DnsBackupEntry Planted(const std::string& name, std::vector<std::string> servers) {
  DnsBackupEntry planted;
  planted.friendly_name = name;
  planted.dns_servers = std::move(servers);
  return planted;
}

// The file of a list, as the writer leaves it, whatever it holds.
std::string PlantedFile(const DnsMachine& machine, const std::vector<DnsBackupEntry>& entries) {
  EXPECT_TRUE(SaveDnsBackup(entries));
  return machine.ReadFile(DnsBackupPath());
}

// Any local user can write the backup's folder: a planted file runs nothing
// it names and is not gone through at length.
TEST(PlantedDnsBackupTest, APlantedFileRunsNothingAndIsSetAside) {
  DnsMachine machine;
  const DnsBackupEntry sound = Planted("Ethernet", {"10.0.0.7"});
  const std::string entry = PlantedFile(machine, {sound}).substr(std::string("v2\n1\n").size());
  std::string huge;
  std::size_t count = 0;
  for (; huge.size() < 10 * 1024 * 1024; ++count) huge += entry;
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {PlantedFile(machine, {Planted("Wi-Fi\" & calc.exe & \"", {}), sound}),
       "line 3: no adapter name netsh can take"},
      {PlantedFile(machine, {Planted("%ComSpec%", {}), sound}),
       "line 3: no adapter name netsh can take"},
      {PlantedFile(machine, {Planted("Wi-Fi\r", {}), sound}),
       "line 3: no adapter name netsh can take"},
      {PlantedFile(machine, {Planted("Wi-Fi\\", {"10.0.0.9"}), sound}),
       "line 3: no adapter name netsh can take"},
      {PlantedFile(machine, {Planted("Wi-Fi", {"10.0.0.9 & calc.exe"}), sound}),
       "line 9: not an IPv4 address"},
      {PlantedFile(machine, {Planted("Wi-Fi", {"010.0.0.9"}), sound}),
       "line 9: not an IPv4 address"},
      {PlantedFile(machine, {Planted("Wi-Fi", {"10.0.0.9", "10.0.0.256"}), sound}),
       "line 10: not an IPv4 address"},
      {"v2\n" + std::to_string(count) + "\n" + huge, "larger than 1048576 bytes"},
      {"v2\n240000\n" + entry + entry + entry, "line 2: more than 256 items"},
  };
  for (const Case& c : cases) {
    machine.WriteFile(DnsBackupPath(), c.text);
    ASSERT_TRUE(sim::AddFaultRule(
        Rule("CreateProcessW", "cmd.exe", "", 0, std::numeric_limits<std::uint32_t>::max())));
    machine.TakeLog();

    RecoverDnsBackupBeforeConnect();

    EXPECT_EQ(sim::Read<sim::FaultRules>().rules.at(0).seen, 0u) << c.reason << ": a command ran";
    ASSERT_TRUE(sim::ClearFaultRules());
    EXPECT_EQ(machine.DnsServers("Ethernet"), std::vector<std::string>{"192.168.1.1"});
    EXPECT_FALSE(machine.Exists(DnsBackupPath())) << c.reason;
    EXPECT_TRUE(machine.ReadFile(DnsBackupPath() + L".refused") == c.text) << c.reason;
    EXPECT_EQ(machine.TakeLog(), "@ dns-leak: DNS backup refused (" + c.reason +
                                     "); set aside as dns_restore.v1.refused\r\n");
  }
}

// Were a refused entry kept, the apply would take it for the adapter's own
// settings and save nothing else; the stop could then put nothing back.
TEST(PlantedDnsBackupTest, ARefusedFileDoesNotStandForItsAdaptersInTheSession) {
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
