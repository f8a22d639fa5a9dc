// The record of a session's routes and firewall rule, "network_changes.v1":
// its bytes, what the reader refuses, and what undoing it changes.
#include "engine/network/network_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "tests/engine/network/network_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::kEthernetIndex;
using norvane::test::NetworkMachine;
using norvane::test::TunnelLogLines;
namespace sim = platform::sim;

using Rows = std::vector<std::string>;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

class NetworkChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine writes its record as an administrator or as SYSTEM; a
    // standard user's is left alone when read.
    machine_.RunAsAdministrator();
  }
  ~NetworkChangesTest() override {
    SaveNetworkChanges({});
    machine_.Remove(NetworkChangesPath() + L".refused");
    machine_.Remove(NetworkChangesPath() + L".unknown-1");
  }

  NetworkMachine machine_;
  const NetworkChanges changes_ = {
      {{"203.0.113.7", "255.255.255.255", "192.168.1.1", 0, 1}},
      {{"10.40.0.0", "255.255.0.0", "192.168.1.254", 12, 5}},
      true,
  };
};

TEST_F(NetworkChangesTest, WritesEveryFieldOnALineOfItsOwnAndReadsThemBack) {
  ASSERT_TRUE(SaveNetworkChanges(changes_));
  EXPECT_EQ(NetworkChangesPath(), L"C:\\ProgramData\\Norvane\\network_changes.v1");
  EXPECT_EQ(machine_.ReadFile(NetworkChangesPath()),
            "v1\n1\n"
            "1\n203.0.113.7\n255.255.255.255\n192.168.1.1\n0\n1\n"
            "1\n10.40.0.0\n255.255.0.0\n192.168.1.254\n12\n5\n");
  NetworkChanges read;
  EXPECT_TRUE(LoadNetworkChanges(&read));
  EXPECT_EQ(read, changes_);
  EXPECT_TRUE(SaveNetworkChanges({}));
  EXPECT_FALSE(machine_.Exists(NetworkChangesPath())) << "an empty record leaves no file";
  EXPECT_FALSE(LoadNetworkChanges(&read));
}

// What the reader takes names the routes the service deletes and the
// route.exe lines it runs: anything its writer would not have left is
// refused whole, and a later build's record is moved aside.
TEST_F(NetworkChangesTest, OnlyAWholeWellFormedRecordIsTaken) {
  const std::string route = "203.0.113.7\n255.255.255.255\n192.168.1.1\n0\n1\n";
  struct Case {
    std::string text;
    std::string log;
  };
  const Case cases[] = {
      {"v1\n1\n1\n" + route,
       "refused (line 9: cut short); set aside as network_changes.v1.refused"},
      {"v1\n2\n0\n0\n", "refused (line 2: not a flag); set aside as network_changes.v1.refused"},
      {"v1\n0\n1\n203.0.113.7 & calc\n255.255.255.255\n192.168.1.1\n0\n1\n0\n",
       "refused (line 4: not an IPv4 address); set aside as network_changes.v1.refused"},
      {"v1\n0\n1\n10.0.0.0\n255.0.255.0\n192.168.1.1\n0\n1\n0\n",
       "refused (line 5: not a mask); set aside as network_changes.v1.refused"},
      {"v1\n0\n1\n10.1.0.0\n255.0.0.0\n192.168.1.1\n0\n1\n0\n",
       "refused (line 5: a destination beyond its mask); set aside as "
       "network_changes.v1.refused"},
      {"v1\n0\n1025\n",
       "refused (line 3: more than 1024 items); set aside as "
       "network_changes.v1.refused"},
      {"v1\n0\n0\n0\n0\n",
       "refused (line 5: more than the file should hold); set aside as "
       "network_changes.v1.refused"},
      {"v2\n0\n0\n0\n", " of an unknown version; set aside as network_changes.v1.unknown-1"},
  };
  for (const Case& c : cases) {
    machine_.Remove(kLog);
    machine_.Remove(NetworkChangesPath() + L".unknown-1");
    machine_.WriteFile(NetworkChangesPath(), c.text);
    NetworkChanges read;
    EXPECT_FALSE(LoadNetworkChanges(&read)) << c.text;
    EXPECT_EQ(read, NetworkChanges{}) << c.text;
    EXPECT_EQ(TunnelLogLines(machine_), "@ routes: network changes record " +
                                            (c.log[0] == ' ' ? c.log.substr(1) : c.log) + "\r\n")
        << c.text;
    EXPECT_FALSE(machine_.Exists(NetworkChangesPath())) << c.text;
  }
}

// The undo deletes the added route through whichever interface it took and
// only that one, puts back the displaced route with its metric and
// interface, and deletes the rule; the recovery then leaves no record.
TEST_F(NetworkChangesTest, TheRecoveryUndoesExactlyWhatTheRecordNames) {
  machine_.AddRoute("203.0.113.7/32", "192.168.1.1", kEthernetIndex, 1);
  machine_.AddRoute("203.0.113.7/32", "192.168.1.254", kEthernetIndex, 1);
  machine_.AddRoute("10.40.0.0/16", "192.168.1.1", kEthernetIndex, 1);
  sim::Transact([](sim::Transaction& transaction) {
    sim::FirewallRule rule;
    rule.name = "Norvane Proxy Sharing";
    transaction.Get<sim::FirewallRules>().rules = {rule};
    return 0u;
  });
  ASSERT_TRUE(SaveNetworkChanges(changes_));
  machine_.Remove(kLog);

  EXPECT_EQ(RecoverNetworkChanges("recovery"), NetworkChanges{});

  EXPECT_EQ(machine_.RoutesTo("203.0.113.7"),
            Rows{"203.0.113.7/255.255.255.255 via 192.168.1.254 if=12 metric=26"});
  EXPECT_EQ(machine_.RoutesTo("10.40.0.0"),
            (Rows{"10.40.0.0/255.255.0.0 via 192.168.1.1 if=12 metric=26",
                  "10.40.0.0/255.255.0.0 via 192.168.1.254 if=12 metric=30"}));
  const std::vector<RecordedRoute> subnet = RoutesTo("10.40.0.0", "255.255.0.0");
  EXPECT_NE(std::find(subnet.begin(), subnet.end(), changes_.displaced[0]), subnet.end())
      << "the route's own metric and interface";
  EXPECT_TRUE(sim::Read<sim::FirewallRules>().rules.empty());
  EXPECT_FALSE(machine_.Exists(NetworkChangesPath()));
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ recovery: undoing the network changes of an earlier session (1 route(s) added, 1 "
            "displaced, the firewall rule)\r\n");
}

}  // namespace
