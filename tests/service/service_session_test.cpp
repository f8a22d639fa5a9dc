// The tunnel service with VPN sessions: the owner watchdog, many clients at
// once, and the start-up recovery after a session killed at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/faults.h"
#include "tests/service/service_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

constexpr char kOrphanLine[] =
    "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ServiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()) << world_.error(); }
  std::string Log() const { return TunnelLogLines(machine_); }

  ServiceMachine machine_;
  CoreWorld world_;
};

TEST_F(ServiceSessionTest, WatchdogStopsTheTunnelOfAnOwnerThatEnded) {
  ASSERT_TRUE(machine_.StartService());
  const std::string config = world_.ConfigFile(world_.Config());
  // The client is the owner; it ends right after the reply.
  EXPECT_EQ(machine_.Client("start vpn \"" + config + "\"").out, "OK\n") << Log();
  for (int i = 0; i < 200 && !Contains(Log(), kOrphanLine); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Contains(Log(), kOrphanLine)) << Log();
  EXPECT_TRUE(machine_.Client("status").out.starts_with("OK running=0 ")) << Log();

  // A stop from another client lets the owner go: its end stops nothing.
  EXPECT_EQ(machine_.Client("start vpn \"" + config + "\" 4000").out, "OK\n");
  EXPECT_EQ(machine_.Client("stop").out, "OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string log = Log();
  EXPECT_EQ(log.find(kOrphanLine), log.rfind(kOrphanLine)) << log;
}

TEST_F(ServiceSessionTest, ManyClientsAtOnceAreAllAnsweredAndTheStopStillCompletes) {
  ASSERT_TRUE(machine_.StartService());
  constexpr int kClients = 4;
  constexpr int kRequests = 250;
  std::vector<std::future<Finished>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(
        std::launch::async, [&] { return machine_.Client("load " + std::to_string(kRequests)); }));
  }
  // Among them: clients that send nothing or half a request, and a code
  // that the service does not know.
  std::vector<std::future<Finished>> others;
  for (const char* arguments : {"silent 8000", "half 8000", "code 77"}) {
    others.push_back(std::async(std::launch::async, [&machine = machine_, arguments] {
      return machine.Client(arguments);
    }));
  }
  for (std::future<Finished>& client : clients) {
    EXPECT_EQ(client.get().out, std::to_string(kRequests) + "\n");
  }
  EXPECT_EQ(others[2].get().out, "ERR:Unknown command.\n");
  EXPECT_TRUE(machine_.StopService());
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(others[i].get().out, "connected\ndropped\n");
}

struct KillPoint {
  const char* step;
  // The command line of the call the session is killed at.
  const char* match;
  // What the machine still holds once the service has started.
  std::vector<std::string> residue;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
  *out << point.step;
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// What the Parts leave on purpose: the killed session's temporary
// configuration, which only the session that wrote it deletes; the host
// routes and the firewall rule, which a session's stop removes from what it
// knows and which no recovery knows. Everything else is put back: the
// adapter's DNS and metric, the name-resolution policy, both backups, the
// DNS guard's filters.
std::vector<KillPoint> KillPoints() {
  const std::string config = "temporary configuration file";
  const std::vector<std::string> server = {config, "host route 127.0.0.3"};
  const std::vector<std::string> dns = {config, "host route 1.1.1.1", "host route 127.0.0.3",
                                        "host route 8.8.8.8"};
  std::vector<std::string> panel = dns;
  panel.insert(panel.end(), {"host route 203.0.113.10", "host route 203.0.113.11"});
  std::vector<std::string> bypassed = panel;
  bypassed.push_back("firewall rule Norvane Proxy Sharing");
  return {
      {"ConfigurationTest", "run -test -config", {config}},
      {"XrayStart", "xray.exe\" -config", {config}},
      {"Tun2SocksStart", "tun2socks.exe\" -device", {config}},
      {"EnableInterface", "admin=ENABLED", {config}},
      {"SetAddress", "set address", {config}},
      {"ServerRoute", "route ADD 127.0.0.3", {config}},
      {"DnsServerRoutes", "route ADD 8.8.8.8", Sorted(server)},
      {"PanelRoute", "route ADD 203.0.113.10", Sorted(dns)},
      {"Firewall", "advfirewall firewall add rule", Sorted(panel)},
      {"DefaultRoute", "add route 0.0.0.0/0", Sorted(bypassed)},
      {"NeutraliseDns", "static 127.0.0.1 primary", Sorted(bypassed)},
      {"TunnelDns", "name=\"Norvane\" static", Sorted(bypassed)},
      {"Monitor", "api statsquery", Sorted(bypassed)},
  };
}

class ServiceRecoveryTest : public ServiceSessionTest,
                            public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ServiceRecoveryTest, TheServiceStartPutsBackWhatAKilledSessionLeft) {
  for (const char* call : {"CreateProcessA", "CreateProcessW"}) {
    platform::sim::FaultRule kill;
    kill.call = call;
    kill.match = GetParam().match;
    kill.program = "norvane.exe";
    kill.error = platform::sim::kFaultEndsProcess;
    machine_.AddFault(kill);
  }
  {
    SessionHost host(machine_);
    ASSERT_EQ(host.Start(world_.ConfigFile(world_.Config())), "ok");
    ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(90))) << host.ErrorText();
  }
  machine_.EndMachineProcesses();
  ASSERT_TRUE(platform::sim::ClearFaultRules());
  std::vector<std::string> before = machine_.SessionLeftovers();
  ASSERT_TRUE(machine_.StartService()) << Log();
  std::vector<std::string> residue = machine_.SessionLeftovers();
  std::erase_if(residue, [](const std::string& item) { return item.ends_with(".exe runs"); });
  std::erase_if(before, [](const std::string& item) { return item.ends_with(".exe runs"); });
  std::string row = std::string(GetParam().step) + ":";
  for (const std::string& item : residue) row += " [" + item + "]";
  std::cout << "recovery matrix | " << row << "\n";
  EXPECT_EQ(residue, GetParam().residue)
      << "before the service: " << ::testing::PrintToString(before) << "\n"
      << Log();
  ASSERT_TRUE(machine_.StopService());
}

INSTANTIATE_TEST_SUITE_P(Steps, ServiceRecoveryTest, ::testing::ValuesIn(KillPoints()),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::string(info.param.step);
                         });

}  // namespace
}  // namespace norvane::test
