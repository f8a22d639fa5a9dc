/*
 * Checks how VpnService opens and closes the inbound firewall rule for proxy sharing, reading the
 * rules back from the simulated firewall. SetUp runs as administrator, removes the data folder and
 * seeds two stale rules under the sharing rule's name. Each test then shows whether those stale
 * rules are replaced, left alone or deleted. Ports are set through VpnServiceTestPeer before
 * OpenProxySharingFirewall. Stop deletes the rule only when the network-changes record names it.
 */
#include "engine/network/proxy_sharing_firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/network/network_changes.h"
#include "engine/vpn_service.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "tests/engine/network/network_machine.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::NetworkMachine;
using norvane::test::TunnelLogLines;
namespace sim = platform::sim;

std::vector<sim::FirewallRule> Rules() {
  return sim::Read<sim::FirewallRules>().rules;
}

class ProxySharingFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.RunAsAdministrator();
    // The session's construction logs its adapter preparation, and makes
    // the data folder as the standard user it runs as; the tests start
    // without either.
    machine_.Remove(L"C:\\ProgramData\\Norvane");
    // Two identical stale rules on port 9999 show that one open replaces every rule of that name
    // with a single rule.
    sim::Transact([](sim::Transaction& transaction) {
      sim::FirewallRule stale;
      stale.name = kProxySharingRuleName;
      stale.localPort = "9999";
      transaction.Get<sim::FirewallRules>().rules = {stale, stale};
      return 0u;
    });
  }

  NetworkMachine machine_;
  VpnService service_;
};

TEST_F(ProxySharingFirewallTest, SharedPortsReplaceAStaleRuleWithOneRuleForAllOfThem) {
  // The duplicate 1080 survives: the rule's port list is the ports joined by commas, in the given
  // order and not deduplicated.
  VpnServiceTestPeer::ShareProxyPorts(service_) = {1080, 8080, 1080};
  service_.OpenProxySharingFirewall();

  sim::FirewallRule expected;
  expected.name = "Norvane Proxy Sharing";
  expected.direction = "In";
  expected.action = "Allow";
  expected.protocol = "TCP";
  expected.localPort = "1080,8080,1080";
  expected.remoteIp = "LocalSubnet";
  expected.profile = "Domain,Private";
  EXPECT_EQ(Rules(), std::vector<sim::FirewallRule>{expected});
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ proxy-share: opening firewall for ports 1080,8080,1080\r\n");

  // Closing by name removes the rule just made, leaving no rules at all.
  CloseProxySharingFirewall();
  EXPECT_EQ(Rules(), std::vector<sim::FirewallRule>{});
}

// Only a rule the session's record names is the session's to delete: one
// that a session killed before the record existed left stays until a
// session shares ports again.
TEST_F(ProxySharingFirewallTest, WithoutSharedPortsNoRuleIsTouched) {
  const std::vector<sim::FirewallRule> stale = Rules();
  // With no shared ports the open changes nothing and writes no record. So Stop has nothing to
  // undo, and both stale rules survive.
  service_.OpenProxySharingFirewall();
  service_.Stop();
  EXPECT_EQ(Rules(), stale);
  EXPECT_FALSE(machine_.Exists(NetworkChangesPath()));
}

TEST_F(ProxySharingFirewallTest, TheRuleIsRecordedBeforeItIsMadeAndTheStopDeletesIt) {
  VpnServiceTestPeer::ShareProxyPorts(service_) = {1080};
  service_.OpenProxySharingFirewall();
  NetworkChanges recorded;
  // Loading right after the open shows the record already names the rule, which is what lets Stop
  // delete it later.
  ASSERT_TRUE(LoadNetworkChanges(&recorded));
  EXPECT_TRUE(recorded.firewall_rule);
  service_.Stop();
  EXPECT_EQ(Rules(), std::vector<sim::FirewallRule>{});
  EXPECT_FALSE(machine_.Exists(NetworkChangesPath()));
}

TEST_F(ProxySharingFirewallTest, AStandardUsersRefusedRuleIsLoggedAndChangesNothing) {
  // As a standard user the netsh command exits with 1. The failure is only logged, with the full
  // command line, and the stale pair stays.
  sim::SetCurrentIdentity(sim::kStandardUser);
  VpnServiceTestPeer::ShareProxyPorts(service_) = {1080};
  service_.OpenProxySharingFirewall();
  EXPECT_EQ(Rules().size(), 2u);
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ proxy-share: opening firewall for ports 1080\r\n"
            "@ CMD exit=1: netsh advfirewall firewall add rule name=\"Norvane Proxy Sharing\" "
            "dir=in action=allow protocol=TCP localport=1080 profile=private,domain "
            "remoteip=LocalSubnet\r\n");
}

}  // namespace
