// DNS leak protection on a simulated machine with the tunnel adapter up: what
// the apply changes and saves, what it logs, and that a stop puts the
// machine back as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/process/hidden_command.h"
#include "engine/vpn_service.h"
#include "platform/iphlpapi.h"
#include "platform/sim/dns_client.h"
#include "platform/sim/faults.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"
#include "tests/engine/dns/dns_machine.h"
#include "tests/engine/dns/session_dns.h"
#include "tests/engine/vpn_service_test_peer.h"

using namespace norvane;

namespace {

namespace sim = platform::sim;

using norvane::test::DnsMachine;
using norvane::test::kResolvableName;
using norvane::test::kResolvedAddress;
using norvane::test::kTunnelName;
using norvane::test::MachineSnapshot;
using norvane::test::SessionDiff;
using norvane::test::SessionSnapshot;

constexpr char kRouterOnlyName[] = "printer.home.example";

// Turns literals into std::string, so expectations compare by value with the helpers'
// vector<string> results; an empty list gives an empty vector.
std::vector<std::string> Strings(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

// Each test gets a fresh DnsMachine and VpnService, and the destructor always stops, so a test
// that fails mid-session does not leave the guard or loopback DNS for the next one.
class DnsLeakProtectionTest : public ::testing::Test {
 protected:
  // machine_ is built before this body runs, so its adapters already exist here; taking the log
  // afterwards means each test's first TakeLog holds only what the test itself caused.
  DnsLeakProtectionTest() {
    sim::Transact([](sim::Transaction& transaction) {
      sim::SetHostAddresses(transaction.Get<sim::NameTable>(), kRouterOnlyName,
                            {*sim::ParseIpv4("192.168.1.40")}, {*sim::ParseIpv4("192.168.1.1")});
      return sim::kTransactionSucceeded;
    });
    machine_.TakeLog();
  }

  // This is harmless after a test's own Stop, because StopPutsTheWholeMachineBack shows that a
  // second stop changes nothing.
  ~DnsLeakProtectionTest() override { Stop(); }

  void Apply(std::vector<std::string> customServers = {}) {
    VpnServiceTestPeer::CustomDnsServers(service_) = std::move(customServers);
    service_.ApplyDnsLeakProtection(kTunnelName);
  }

  // This is the same stop the child process runs, so the fixture and dns_leak_child exercise one
  // path.
  void Stop() { StopSessionDns(service_); }

  DnsMachine machine_;
  VpnService service_;
};

TEST_F(DnsLeakProtectionTest, ApplySavesEachActiveAdapterThenPointsItsDnsAtLoopback) {
  // Servers configured by hand are saved, the unspecified one left out.
  machine_.Change([](sim::Network& network) {
    sim::Adapter* ethernet = sim::FindAdapterByName(network, "Ethernet");
    ethernet->ipv4DnsServers = {0, *sim::ParseIpv4("192.168.1.1")};
    ethernet->ipv6DnsServers = {*sim::ParseIpv6("2001:db8::53")};
  });
  // BackupOf reads Ethernet's current metric settings; the server lists are then overwritten with
  // the text the service should save, with the unspecified 0 address dropped.
  DnsBackupEntry ethernet = machine_.BackupOf("Ethernet");
  ethernet.dns_servers = Strings({"192.168.1.1"});
  ethernet.ipv6_dns_servers = Strings({"2001:db8::53"});
  const DnsBackupEntry wifi = machine_.BackupOf("Wi-Fi");
  // Holds a copy of the whole adapter, so equality after the apply proves that no field of it
  // changed.
  const sim::Adapter unplugged = machine_.Adapter("Ethernet 3");

  Apply();

  // Each active adapter other than the tunnel must end with loopback as its only IPv4 server, no
  // IPv6 servers, and a fixed metric of 5000 with the automatic metric off.
  for (const char* name : {"Ethernet", "Wi-Fi"}) {
    EXPECT_EQ(machine_.DnsServers(name), Strings({"127.0.0.1"})) << name;
    EXPECT_TRUE(machine_.Adapter(name).ipv6DnsServers.empty()) << name;
    EXPECT_EQ(machine_.Adapter(name).ipv4Metric, 5000u) << name;
    EXPECT_FALSE(machine_.Adapter(name).automaticMetric) << name;
  }
  EXPECT_EQ(machine_.Adapter("Ethernet 3"), unplugged) << "an inactive adapter stays as it is";
  EXPECT_EQ(machine_.DnsServers(kTunnelName), Strings({"9.9.9.9", "149.112.112.112"}));
  // The file on disk and the service's in-memory list must agree, both in adapter order Ethernet
  // then Wi-Fi.
  EXPECT_EQ(machine_.Backups(), (std::vector<DnsBackupEntry>{ethernet, wifi}));
  EXPECT_EQ(VpnServiceTestPeer::DnsBackups(service_),
            (std::vector<DnsBackupEntry>{ethernet, wifi}));
  // Each adapter's backup reaches disk before its metric or DNS is touched, so the count goes 1
  // then 2. Ethernet reports 1 saved server because the 0 was dropped, and Wi-Fi reports its 3.
  // After that SMHNR is turned off, the WFP filters are added, and the tunnel's servers are set
  // last.
  EXPECT_EQ(machine_.TakeLog(),
            "@ dns-leak: persisted 1 adapter DNS backup(s) to disk\r\n"
            "@ dns-leak: raised metric on Ethernet\r\n"
            "@ dns-leak: neutralized DNS on Ethernet (1 v4 server(s) saved)\r\n"
            "@ dns-leak: persisted 2 adapter DNS backup(s) to disk\r\n"
            "@ dns-leak: raised metric on Wi-Fi\r\n"
            "@ dns-leak: neutralized DNS on Wi-Fi (3 v4 server(s) saved)\r\n"
            "@ dns-guard: SMHNR / parallel DNS disabled for tunnel session\r\n"
            "@ dns-guard: blocking DNS on non-Norvane interfaces (8 filters)\r\n"
            "@ dns-leak: Norvane OS DNS set to 9.9.9.9 / 149.112.112.112\r\n");
}

TEST_F(DnsLeakProtectionTest, DuringTheSessionNamesResolveOnlyThroughTheTunnel) {
  EXPECT_EQ(machine_.Resolve(kRouterOnlyName), Strings({"192.168.1.40"}));
  Apply();
  EXPECT_EQ(machine_.Resolve(kResolvableName), Strings({kResolvedAddress}));
  EXPECT_TRUE(machine_.Resolve(kRouterOnlyName).empty());
  // Even with its own DNS back, the router is out of reach while the guard
  // stands.
  RunHiddenCommand("netsh interface ipv4 set dns name=\"Ethernet\" dhcp", 15000, true);
  EXPECT_TRUE(machine_.Resolve(kRouterOnlyName).empty());
  // Holds the resolver's trace of each server it tried. A prefix match is used because more text
  // follows "blocked".
  const std::vector<std::string> steps = sim::ResolveName(kRouterOnlyName).steps;
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& step) {
    return step.rfind("Ethernet 192.168.1.1: no answer (blocked", 0) == 0;
  })) << ::testing::PrintToString(steps);
  Stop();
  EXPECT_EQ(machine_.Resolve(kRouterOnlyName), Strings({"192.168.1.40"}));
}

// Adds an adapter with a static address and only network-announced IPv6 DNS, so an adapter with
// nothing set by hand must also come back unchanged.
TEST_F(DnsLeakProtectionTest, StopPutsTheWholeMachineBackAsItWas) {
  machine_.Change([](sim::Network& network) {
    sim::Adapter bare;
    bare.friendlyName = "Ethernet 4";
    bare.description = "static address, no DNS";
    bare.ipv4Addresses = {{*sim::ParseIpv4("172.20.0.9"), 16}};
    bare.announcedIpv6DnsServers = {*sim::ParseIpv6("fe80::53")};
    sim::AddAdapter(network, bare);
  });
  const MachineSnapshot before = SessionSnapshot();
  Apply();
  // The apply must change something first, or the equality after Stop would prove nothing.
  EXPECT_NE(SessionDiff(before, SessionSnapshot()), "");
  Stop();
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "");
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
  EXPECT_FALSE(machine_.Exists(SmhnrBackupPath()));
  // The tunnel keeps its servers after the stop; this is why SessionSnapshot clears the tunnel's
  // IPv4 DNS before comparing.
  EXPECT_EQ(machine_.DnsServers(kTunnelName), Strings({"9.9.9.9", "149.112.112.112"}))
      << "the tunnel keeps the session's servers";
  EXPECT_EQ(machine_.Resolve(kResolvableName), Strings({kResolvedAddress}));

  Stop();
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "")
      << "the clean-up's second pass changes nothing";
}

// Windows keeps, per family, whether the servers were configured by hand
// or come from DHCP or the network; the stop puts back that and the
// servers. Beside each case, the DHCP "Ethernet" takes its IPv4 servers from
// its lease and "Wi-Fi" has them set by hand.
TEST_F(DnsLeakProtectionTest, EachSourceOfServersComesBackAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::vector<std::string> announcedIpv6;
  };
  const Case cases[] = {
      {"IPv4 set by hand on a DHCP adapter", Strings({"1.1.1.2", "1.0.0.2"}), {}, {}},
      {"IPv6 set by hand", {}, Strings({"2001:db8::53", "2001:db8::54"}), Strings({"2001:db8::1"})},
      {"IPv6 from the network", {}, {}, Strings({"2001:db8::1"})},
  };
  // Each case sets all three Ethernet lists afresh and takes its own snapshot, so a case starts
  // from whatever the previous round trip restored.
  for (const Case& c : cases) {
    machine_.Change([&](sim::Network& network) {
      sim::Adapter* ethernet = sim::FindAdapterByName(network, "Ethernet");
      ethernet->ipv4DnsServers.clear();
      for (const std::string& server : c.ipv4)
        ethernet->ipv4DnsServers.push_back(*sim::ParseIpv4(server));
      ethernet->ipv6DnsServers.clear();
      for (const std::string& server : c.ipv6)
        ethernet->ipv6DnsServers.push_back(*sim::ParseIpv6(server));
      ethernet->announcedIpv6DnsServers.clear();
      for (const std::string& server : c.announcedIpv6) {
        ethernet->announcedIpv6DnsServers.push_back(*sim::ParseIpv6(server));
      }
    });
    const MachineSnapshot before = SessionSnapshot();
    Apply();
    EXPECT_EQ(machine_.DnsServers("Ethernet"), Strings({"127.0.0.1"})) << c.what;
    EXPECT_TRUE(machine_.Adapter("Ethernet").ipv6DnsServers.empty()) << c.what;
    Stop();
    EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "") << c.what;
  }
  // Wi-Fi's servers set by hand must survive all three round trips untouched.
  EXPECT_EQ(machine_.DnsServers("Wi-Fi"), Strings({"10.0.0.53", "10.0.0.54", "10.0.0.55"}));
}

TEST_F(DnsLeakProtectionTest, WithoutThePolicyKeyTheRoundTripLeavesItEmpty) {
  // Removes the DNS client policy key before the session starts.
  sim::Transact([](sim::Transaction& transaction) {
    auto& keys = transaction.Get<sim::Registry>().keys;
    std::erase_if(keys, [](const sim::RegistryKeyEntry& key) {
      return sim::SameRegistryName(key.path, sim::kDnsClientPolicyKey);
    });
    return sim::kTransactionSucceeded;
  });
  const MachineSnapshot before = SessionSnapshot();
  Apply();
  Stop();
  // The round trip leaves the key created and empty, so the diff shows exactly one added key and
  // no values.
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()),
            "+ registry: key path=HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows%20NT"
            "\\DNSClient\n");
}

TEST_F(DnsLeakProtectionTest, TheTunnelGetsAtMostThreeOfTheSessionsServers) {
  struct Case {
    std::vector<std::string> custom;
    std::vector<std::string> tunnel;
    std::string lastLine;
  };
  // Only the tunnel is up, which is all this is about.
  machine_.Change([](sim::Network& network) {
    // With Ethernet and Wi-Fi disconnected, only the tunnel is active, so nothing else gets saved
    // or neutralized.
    for (const char* name : {"Ethernet", "Wi-Fi"}) {
      sim::SetAdapterConnected(network, sim::FindAdapterByName(network, name)->luid, false);
    }
  });
  // Four servers give the tunnel the first three, but the log line names only the first two. One
  // server gives just that one, and none gives the two defaults.
  const Case cases[] = {
      {{}, Strings({"9.9.9.9", "149.112.112.112"}), "9.9.9.9 / 149.112.112.112"},
      {Strings({"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"}),
       Strings({"10.1.0.1", "10.1.0.2", "10.1.0.3"}), "10.1.0.1 / 10.1.0.2"},
      {Strings({"10.1.0.9"}), Strings({"10.1.0.9"}), "10.1.0.9"},
  };
  // Applies repeat here without a stop. Each apply first puts back the one before it, so the cases
  // do not stack.
  for (const Case& c : cases) {
    Apply(c.custom);
    EXPECT_EQ(machine_.DnsServers(kTunnelName), c.tunnel) << c.lastLine;
    // The log is taken on every pass, so one case's find cannot match a line left by an earlier
    // case.
    const std::string log = machine_.TakeLog();
    EXPECT_NE(log.find("@ dns-leak: Norvane OS DNS set to " + c.lastLine + "\r\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(DnsLeakProtectionTest, ANumberedTunnelIsGuardedAndWithoutOneNothingIsGuarded) {
  machine_.Change([](sim::Network& network) {
    // Renames the tunnel to a numbered name that the apply must still treat as the tunnel.
    sim::FindAdapterByName(network, kTunnelName)->friendlyName = "Norvane 2";
  });
  service_.ApplyDnsLeakProtection("Norvane 2");
  const sim::Adapter tunnel = machine_.Adapter("Norvane 2");
  EXPECT_EQ(machine_.DnsServers("Norvane 2"), Strings({"9.9.9.9", "149.112.112.112"}));
  EXPECT_TRUE(tunnel.automaticMetric) << "the tunnel is not neutralized";
  // Only Ethernet and Wi-Fi are saved; the numbered tunnel is neither backed up nor neutralized.
  EXPECT_EQ(machine_.Backups().size(), 2u);
  // DNS to the session's server is permitted through the tunnel's LUID but blocked through
  // Ethernet's.
  EXPECT_EQ(sim::WouldPermitDns(*sim::ParseIpv4("9.9.9.9"), platform::kIpProtocolUdp, tunnel.luid)
                .verdict,
            sim::Verdict::kPermitted);
  EXPECT_EQ(sim::WouldPermitDns(*sim::ParseIpv4("9.9.9.9"), platform::kIpProtocolUdp,
                                machine_.Adapter("Ethernet").luid)
                .verdict,
            sim::Verdict::kBlocked);

  // With the tunnel disconnected, the apply finds no LUID for it, so it logs a warning and sets no
  // guard.
  machine_.Change([](sim::Network& network) {
    sim::SetAdapterConnected(network, sim::FindAdapterByName(network, "Norvane 2")->luid, false);
  });
  machine_.TakeLog();
  service_.ApplyDnsLeakProtection("Norvane 2");
  EXPECT_NE(machine_.TakeLog().find(
                "@ dns-leak: WARNING Norvane LUID missing \xE2\x80\x94 WFP DNS guard skipped\r\n"),
            std::string::npos);
  // The filters of the first apply are gone as well, since the second apply puts back the first
  // before it fails to find the LUID.
  EXPECT_TRUE(sim::Read<sim::Wfp>().filters.empty());
}

TEST_F(DnsLeakProtectionTest, WithoutTheAdapterListNoAdapterChangesAndTheRestIsDone) {
  const char* const sizeFailed = "@ dns-leak: GetAdaptersAddresses size failed\r\n";
  // A read that fails tells nothing of the list's size; a list that outgrows
  // each buffer it is read into had its size learnt.
  for (const bool sizeLearnt : {false, true}) {
    SCOPED_TRACE(sizeLearnt);
    const sim::Adapter ethernet = machine_.Adapter("Ethernet");
    const sim::Adapter wifi = machine_.Adapter("Wi-Fi");
    sim::FaultRule rule;
    rule.call = "GetAdaptersAddresses";
    // When the size is not learnt, one failure with a non-overflow error is injected and a size
    // failure is logged. When it is learnt, three overflow results make every read after the first
    // outgrow its buffer.
    rule.times = sizeLearnt ? 3 : 1;
    rule.error = sizeLearnt ? platform::kErrorBufferOverflow : 8;
    ASSERT_TRUE(sim::AddFaultRule(rule));
    Apply();
    // Checks the rule fired exactly as many times as set, so the apply really did go through the
    // failing reads.
    ASSERT_EQ(sim::Read<sim::FaultRules>().rules.at(0).fired, rule.times);
    // Rules are cleared before the checks, so the Stop at the end of this pass reads the adapter
    // list normally.
    ASSERT_TRUE(sim::ClearFaultRules());

    // No adapter was changed and no backup file was written, yet SMHNR, the guard warning and the
    // tunnel's servers all show that the rest of the apply ran.
    EXPECT_EQ(machine_.Adapter("Ethernet"), ethernet);
    EXPECT_EQ(machine_.Adapter("Wi-Fi"), wifi);
    EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
    EXPECT_EQ(machine_.DnsServers(kTunnelName), Strings({"9.9.9.9", "149.112.112.112"}));
    const std::string log = machine_.TakeLog();
    EXPECT_EQ(log.find(sizeFailed) != std::string::npos, !sizeLearnt) << log;
    for (const char* line :
         {"@ dns-guard: SMHNR / parallel DNS disabled for tunnel session\r\n",
          "@ dns-leak: WARNING Norvane LUID missing \xE2\x80\x94 WFP DNS guard skipped\r\n",
          "@ dns-leak: Norvane OS DNS set to 9.9.9.9 / 149.112.112.112\r\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // Stopping inside the loop lets the second pass start from an unguarded machine.
    Stop();
  }
}

TEST_F(DnsLeakProtectionTest, AdapterNamesOutsideAsciiAreNeutralizedAndRestored) {
  // This name is UTF-8 with an accented Latin letter and a Cyrillic letter; it must reach netsh
  // and the backup file byte for byte.
  const std::string name = "Wi-Fi caf\xC3\xA9 \xD0\x96";
  machine_.Change([&](sim::Network& network) {
    sim::FindAdapterByName(network, "Wi-Fi")->friendlyName = name;
  });
  const MachineSnapshot before = SessionSnapshot();
  Apply();
  EXPECT_EQ(machine_.DnsServers(name), Strings({"127.0.0.1"}));
  // Index 1 is Wi-Fi, the second adapter saved after Ethernet.
  EXPECT_EQ(machine_.Backups().at(1).friendly_name, name);
  Stop();
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "");
}

TEST_F(DnsLeakProtectionTest, AdaptersWhoseNamesNetshWouldMisreadAreLeftAlone) {
  // Each name holds a quote, a percent sign or a trailing backslash.
  const char* const names[] = {"Wi-Fi \"5G\"", "Wi-Fi 100%", "Wi-Fi\\"};
  machine_.Change([&](sim::Network& network) {
    for (const char* name : names) {
      sim::Adapter adapter;
      adapter.friendlyName = name;
      adapter.ipv4DnsServers = {*sim::ParseIpv4("10.0.0.53")};
      sim::AddAdapter(network, adapter);
    }
  });
  sim::Network before = sim::Read<sim::Network>();
  Apply();
  sim::Network after = sim::Read<sim::Network>();
  for (const char* name : names) {
    // Each such adapter stays exactly as it was and gets no backup, which is why the backup count
    // stays at Ethernet and Wi-Fi.
    EXPECT_EQ(*sim::FindAdapterByName(after, name), *sim::FindAdapterByName(before, name)) << name;
  }
  EXPECT_EQ(machine_.Backups().size(), 2u);
  const std::string log = machine_.TakeLog();
  const std::string line = "@ dns-leak: adapter with a name unsafe for netsh left as it is\r\n";
  std::size_t count = 0;
  // Searches again from one past each hit, so each logged line is counted once; the expected three
  // means one line per unsafe adapter.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << log;
}

// Applying twice without a stop must save what the first apply saved, not the loopback settings
// the first apply left behind.
TEST_F(DnsLeakProtectionTest, EachApplyFirstPutsBackWhatTheSessionBeforeSaved) {
  const MachineSnapshot before = SessionSnapshot();
  const std::vector<DnsBackupEntry> saved = {machine_.BackupOf("Ethernet"),
                                             machine_.BackupOf("Wi-Fi")};
  Apply();
  Apply();
  EXPECT_EQ(machine_.Backups(), saved) << "applies never stack";
  Stop();
  EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "");
}

// Backups of a later build (a downgrade after its session ended without
// its stop) hold the adapters' own settings, which this build cannot read:
// they are moved aside, each under a name of its own, never written over,
// and the session saves and puts back its own.
TEST_F(DnsLeakProtectionTest, BackupsOfALaterBuildAreSetAsideAndTheSessionGoesOn) {
  // The service reports these contents as an unknown version. Each round appends its suffix to
  // them, so every file that is set aside can be traced to its round.
  const std::string laterDns = "v3\n1\nWi-Fi\n13\n10.0.0.53\n";
  const std::string laterPolicy = "v2\n1\n0\n1\n0\n";
  const MachineSnapshot before = SessionSnapshot();
  // The second round must get a new name, .unknown-2, rather than writing over the first round's
  // file.
  for (const char* aside : {".unknown-1", ".unknown-2"}) {
    machine_.WriteFile(DnsBackupPath(), laterDns + aside);
    machine_.WriteFile(SmhnrBackupPath(), laterPolicy + aside);
    Apply();
    Stop();
    EXPECT_EQ(SessionDiff(before, SessionSnapshot()), "") << aside;
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << aside;
    EXPECT_FALSE(machine_.Exists(SmhnrBackupPath())) << aside;
    const std::string log = machine_.TakeLog();
    for (const std::string& line :
         {"@ dns-leak: unknown DNS backup version; set aside as dns_restore.v1" +
              std::string(aside),
          "@ dns-guard: SMHNR backup of an unknown version; set aside as smhnr_restore.v1" +
              std::string(aside)}) {
      EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line << "\n" << log;
    }
  }
  for (const char* aside : {".unknown-1", ".unknown-2"}) {
    // Widens each ASCII character in turn, which is enough for these suffixes.
    const std::wstring suffix(aside, aside + std::string(aside).size());
    EXPECT_EQ(machine_.ReadFile(DnsBackupPath() + suffix), laterDns + aside);
    EXPECT_EQ(machine_.ReadFile(SmhnrBackupPath() + suffix), laterPolicy + aside);
    // Removes the set-aside files, so they cannot reach later tests through the shared machine.
    machine_.Remove(DnsBackupPath() + suffix);
    machine_.Remove(SmhnrBackupPath() + suffix);
  }
}

TEST_F(DnsLeakProtectionTest, AStopWithoutASessionLeavesABackupFileAlone) {
  const std::vector<DnsBackupEntry> left = {machine_.BackupOf("Wi-Fi")};
  // Leaves a backup on disk, as a session that ended without its stop would.
  ASSERT_TRUE(SaveDnsBackup(left));
  const sim::Network network = sim::Read<sim::Network>();
  // A stop with no session applied neither restores the file's settings nor deletes the file.
  Stop();
  EXPECT_EQ(machine_.Backups(), left);
  EXPECT_EQ(sim::Read<sim::Network>(), network);
}

TEST_F(DnsLeakProtectionTest, TheConnectWaitsForARunningRestoreThenFindsNothingPending) {
  Apply();
  std::vector<DnsBackupEntry> saved = VpnServiceTestPeer::DnsBackups(service_);
  std::optional<std::thread> connect;
  {
    // The restore thread waits for the lock; the connect waits for it.
    const std::lock_guard<std::mutex> held(g_dnsStateMutex);
    // Takes the in-memory backups at once, so the list is empty right away, while the restore
    // thread blocks on the held lock.
    service_.RestoreAdapterDnsInBackground();
    EXPECT_TRUE(VpnServiceTestPeer::DnsBackups(service_).empty());
    connect.emplace([] { RecoverDnsBackupBeforeConnect(); });
    // Sleeps so both threads can reach the lock. Ethernet still on loopback shows that nothing ran
    // while the lock was held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(machine_.DnsServers("Ethernet"), Strings({"127.0.0.1"}));
  }
  connect->join();
  EXPECT_EQ(machine_.DnsServers("Ethernet"), Strings({"192.168.1.1"}));
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
  // Once the restore has run and removed the file, the connect's recovery finds nothing and logs
  // nothing about an earlier session.
  EXPECT_EQ(machine_.TakeLog().find("earlier session"), std::string::npos)
      << "nothing was left for the connect";
  // The settings put back by the restore are the ones a new session saves again.
  Apply();
  EXPECT_EQ(machine_.Backups(), saved) << "the restored settings are saved again";
}

}  // namespace
