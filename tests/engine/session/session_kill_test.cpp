// The process that runs the session killed outright (SIGKILL, through a
// fault rule at the call that begins each connect step) and what the machine
// keeps then, for the service's start-up recovery to clear. Each row records
// what the machine holds today; recovery work tightens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "tests/engine/session/session_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

struct KillPoint {
  const char* step;
  // The call's subject that the kill rule matches: a command line the
  // session starts.
  const char* match;
  std::vector<std::string> kept;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
  *out << point.step;
}

const std::string kConfig = "temporary configuration file";
const std::string kRecord = "file network_changes.v1";
const std::vector<std::string> kServerRoutes = {"host route 1.1.1.1", "host route 127.0.0.3",
                                                "host route 8.8.8.8"};

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

std::vector<std::string> With(std::vector<std::string> items,
                              const std::vector<std::string>& more) {
  items.insert(items.end(), more.begin(), more.end());
  return Sorted(items);
}

// xray and tun2socks end with the killed process through their job, but
// only once the job's handle has been closed for it, so whether they still
// run at the moment of the rows is left out. The tunnel's address and routes go with the
// persistent adapter, which the killed process kept, and the DNS guard's
// filters with its dynamic filter engine session. What the session changed
// elsewhere stays: host and LAN bypass routes and the firewall rule with
// their record, the neutralised adapter DNS and metric with their backup,
// the name-resolution policy with its backup.
std::vector<KillPoint> KillPoints() {
  const std::vector<std::string> running = {kConfig};
  const std::vector<std::string> recorded = With(running, {kRecord});
  const std::vector<std::string> bypassed =
      With(With(recorded, kServerRoutes),
           {"firewall rule Norvane Proxy Sharing", "host route 203.0.113.10",
            "host route 203.0.113.11", "LAN bypass route 10.20.0.0/16"});
  const std::vector<std::string> neutralised =
      With(bypassed, {"file dns_restore.v1", "metric 5000 on Ethernet"});
  const std::vector<std::string> protectedDns =
      With(neutralised,
           {"DNS 127.0.0.1 on Ethernet", "file smhnr_restore.v1",
            "registry value DisableParallelAandAAAA", "registry value DisableSmartNameResolution"});
  return {
      {"ConfigurationTest", "run -test -config", {kConfig}},
      {"XrayStart", "xray.exe\" -config", {kConfig}},
      {"Tun2SocksStart", "tun2socks.exe\" -device", {kConfig}},
      {"EnableInterface", "admin=ENABLED", Sorted(running)},
      {"SetAddress", "set address", Sorted(running)},
      {"ServerRoute", "route ADD 127.0.0.3", recorded},
      {"DnsServerRoutes", "route ADD 8.8.8.8", With(recorded, {"host route 127.0.0.3"})},
      {"PanelRoute", "route ADD 203.0.113.10", With(recorded, kServerRoutes)},
      {"Firewall", "advfirewall firewall add rule",
       With(With(recorded, kServerRoutes), {"host route 203.0.113.10", "host route 203.0.113.11",
                                            "LAN bypass route 10.20.0.0/16"})},
      {"DefaultRoute", "add route 0.0.0.0/0", bypassed},
      {"NeutraliseDns", "static 127.0.0.1 primary", neutralised},
      {"TunnelDns", "name=\"Norvane\" static", With(neutralised, {"DNS 127.0.0.1 on Ethernet"})},
      {"Monitor", "api statsquery", protectedDns},
  };
}

class SessionKillTest : public SessionTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(SessionKillTest, TheMachineKeepsWhatTheKilledSessionHadMade) {
  for (const char* call : {"CreateProcessA", "CreateProcessW"}) {
    platform::sim::FaultRule kill;
    kill.call = call;
    kill.match = GetParam().match;
    kill.program = "norvane.exe";
    kill.error = platform::sim::kFaultEndsProcess;
    machine_.AddFault(kill);
  }
  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host_.WaitForExit(std::chrono::seconds(90))) << host_.ErrorText();
  std::vector<std::string> kept = machine_.SessionLeftovers();
  std::erase_if(kept, [](const std::string& item) { return item.ends_with(".exe runs"); });
  EXPECT_EQ(kept, GetParam().kept) << TunnelLogLines(machine_);

  // The next session undoes what the killed one left, routes, rule and
  // configuration file included, and its stop leaves nothing.
  machine_.EndMachineProcesses();
  ASSERT_TRUE(platform::sim::ClearFaultRules());
  SessionHost next(machine_);
  ASSERT_EQ(next.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(next.AwaitReady()) << next.ErrorText() << TunnelLogLines(machine_);
  next.Stop();
  next.Command("settle");
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{}) << TunnelLogLines(machine_);
}

// The killed session left the physical adapter's DNS at 127.0.0.1, where no
// server answers, with its backup on disk: the next connect puts it back
// before it resolves its server's name.
TEST_F(SessionTest, TheNextConnectPutsBackTheKilledSessionsDnsBeforeResolvingAName) {
  platform::sim::FaultRule kill;
  kill.call = "CreateProcessA";
  kill.match = "api statsquery";
  kill.program = "norvane.exe";
  kill.error = platform::sim::kFaultEndsProcess;
  machine_.AddFault(kill);
  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host_.WaitForExit(std::chrono::seconds(90))) << host_.ErrorText();
  const std::vector<std::string> kept = machine_.SessionLeftovers();
  for (const char* item : {"DNS 127.0.0.1 on Ethernet", "file dns_restore.v1"}) {
    ASSERT_NE(std::find(kept.begin(), kept.end(), item), kept.end()) << item;
  }
  machine_.EndMachineProcesses();
  constexpr char kServerName[] = "vpn.norvane.test";
  ASSERT_EQ(platform::sim::Transact([&](platform::sim::Transaction& transaction) {
              platform::sim::SetHostAddresses(transaction.Get<platform::sim::NameTable>(),
                                              kServerName,
                                              {*platform::sim::ParseIpv4("127.0.0.3")});
              return platform::sim::kTransactionSucceeded;
            }),
            platform::sim::kTransactionSucceeded);
  std::string config = world_.Config();
  const std::string literal = R"("address": "127.0.0.3")";
  config.replace(config.find(literal), literal.size(),
                 std::string(R"("address": ")") + kServerName + "\"");

  SessionHost next(machine_);
  ASSERT_EQ(next.Start(world_.ConfigFile(config)), "ok");
  ASSERT_TRUE(next.AwaitReady()) << next.ErrorText() << TunnelLogLines(machine_);
  const std::string log = TunnelLogLines(machine_);
  const std::size_t restored = log.rfind("restoring DNS left behind by an earlier session");
  ASSERT_NE(restored, std::string::npos) << log;
  EXPECT_NE(log.find("Physical gateway: 192.168.1.1", restored), std::string::npos) << log;
  next.Stop();
  next.Command("settle");
  // The next session removes the killed one's configuration file with its
  // own: nothing of either is left.
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{}) << TunnelLogLines(machine_);
}

INSTANTIATE_TEST_SUITE_P(Steps, SessionKillTest, ::testing::ValuesIn(KillPoints()),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::string(info.param.step);
                         });

}  // namespace
}  // namespace norvane::test
