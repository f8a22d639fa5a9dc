/*
 * Checks how a session routes traffic around the tunnel on a simulated network whose Ethernet,
 * interface 12, has the gateway 192.168.1.1. Pure helpers come first: prefix lengths to masks,
 * bypass-subnet entries to a destination and mask or a verdict, and ipconfig text to a gateway.
 * The fixture then runs as administrator, and the tests check which physical default route gives
 * the gateway and how host and LAN bypass entries become route ADD commands. They also check that
 * the stop removes the session's routes and puts back those it replaced. Results are read from the
 * forwarding table, the tunnel log, stderr and the service's own lists through the test peer.
 */
#include "engine/network/bypass_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/vpn_service.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "tests/engine/network/network_machine.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::kEthernetIndex;
using norvane::test::NetworkMachine;
using norvane::test::TunnelLogLines;
using Verdict = LanBypassSubnet::Verdict;
namespace sim = platform::sim;

using Rows = std::vector<std::string>;

// Out-of-range prefixes are clamped, not refused: -3 gives the empty mask and 40 the full one,
// while 31 sets all but the lowest bit.
TEST(PrefixLengthToMaskTest, ClampsBelowZeroAndAboveThirtyTwo) {
  const std::pair<int, std::string> cases[] = {
      {-3, "0.0.0.0"},         {0, "0.0.0.0"},          {1, "128.0.0.0"},
      {16, "255.255.0.0"},     {24, "255.255.255.0"},   {31, "255.255.255.254"},
      {32, "255.255.255.255"}, {40, "255.255.255.255"},
  };
  for (const auto& [prefix, mask] : cases) EXPECT_EQ(PrefixLengthToMask(prefix), mask) << prefix;
}

TEST(LanBypassSubnetTest, EntriesGiveADestinationAndMaskOrAReasonToSkip) {
  struct Case {
    std::string entry;
    Verdict verdict;
    std::string destination;
    std::string mask;
  };
  const Case cases[] = {
      {"192.168.0.0/16", Verdict::kRoute, "192.168.0.0", "255.255.0.0"},
      {"10.1.2.3", Verdict::kRoute, "10.1.2.3", "255.255.255.255"},
      {"10.0.0.0/40", Verdict::kRoute, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/0", Verdict::kRoute, "10.0.0.0", "0.0.0.0"},
      {"10.0.0.0/-3", Verdict::kRoute, "10.0.0.0", "0.0.0.0"},
      // std::stoi's reading: leading blanks and trailing characters pass.
      {"10.0.0.0/ 8", Verdict::kRoute, "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0/8abc", Verdict::kRoute, "10.0.0.0", "255.0.0.0"},
      {"999.1.1.1/8", Verdict::kRoute, "999.1.1.1", "255.0.0.0"},
      {"10.0.0.0/x", Verdict::kMalformed, "10.0.0.0", ""},
      {"10.0.0.0/", Verdict::kMalformed, "10.0.0.0", ""},
      {"10.0.0.0/99999999999", Verdict::kMalformed, "10.0.0.0", ""},
      {"fd00::/8", Verdict::kNotIpv4, "fd00::", ""},
      {"printer.lan", Verdict::kNotIpv4, "printer.lan", ""},
  };
  for (const Case& c : cases) {
    const LanBypassSubnet subnet = ParseLanBypassSubnet(c.entry);
    EXPECT_EQ(subnet.verdict, c.verdict) << c.entry;
    EXPECT_EQ(subnet.destination, c.destination) << c.entry;
    if (c.verdict == Verdict::kRoute) {
      EXPECT_EQ(subnet.mask, c.mask) << c.entry;
    }
  }
}

// Only the value on a line labelled Default Gateway counts, and the tunnel adapter's block is
// passed over. An IPv4 gateway on the line under an IPv6 one is not read, so ipv6First alone gives
// nothing, and a localized label such as Standardgateway is not recognised.
TEST(IpconfigGatewayTest, TheFirstIpv4GatewayThatIsNotTheTunnelsOwn) {
  const std::string tunnel =
      "Unknown adapter Norvane:\r\n\r\n"
      "   Default Gateway . . . . . . . . . : 10.0.85.1\r\n\r\n";
  const std::string ipv6First =
      "Wireless LAN adapter Wi-Fi:\r\n\r\n"
      "   Default Gateway . . . . . . . . . : fe80::1%13\r\n"
      "                                       10.20.0.1\r\n\r\n";
  const std::string noGateway =
      "Ethernet adapter Ethernet 2:\r\n\r\n"
      "   Default Gateway . . . . . . . . . : \r\n\r\n";
  const std::string ethernet =
      "Ethernet adapter Ethernet:\r\n\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {tunnel + ethernet, "192.168.1.1"},
      // The address under an IPv6 gateway is on a line of its own, unlabelled.
      {ipv6First + ethernet, "192.168.1.1"},
      {ipv6First, ""},
      {noGateway + ethernet, "192.168.1.1"},
      {tunnel, ""},
      {noGateway, ""},
      {"Standardgateway . . . . . . . . . : 192.168.1.1\r\n", ""},
  };
  for (const auto& [output, gateway] : cases) {
    EXPECT_EQ(GatewayFromIpconfigText(output), gateway) << output;
  }
}

class BypassRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Administrator rights let route ADD change the table; the standard-user test below shows what
    // happens without them.
    machine_.RunAsAdministrator();
    // The session's construction logs its adapter preparation, and makes
    // the data folder as the standard user it runs as; the tests start
    // without either.
    machine_.Remove(L"C:\\ProgramData\\Norvane");
  }

  NetworkMachine machine_;
  VpnService service_;
};

TEST_F(BypassRoutesTest, ThePhysicalGatewayIsTheCheapestDefaultRouteOutsideTheTunnel) {
  struct Case {
    std::string name;
    std::uint32_t ethernetMetric;
    std::uint32_t wifiMetric;
    std::string fingerprint;
  };
  // The fingerprint is the chosen gateway and its interface index joined by '|'. The tunnel's
  // default routes, even with metrics 0 and 1, never win.
  const Case cases[] = {
      {"the cheaper Wi-Fi", 35, 25, "10.20.0.1|13"},
      {"the cheaper Ethernet", 25, 35, "192.168.1.1|12"},
      {"a tie goes to the first row of the sorted table", 25, 25, "10.20.0.1|13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case, so the Wi-Fi adapter gets index 13 every time and no metric
    // carries over.
    NetworkMachine machine;
    const std::uint32_t wifi = machine.AddEthernetAdapter("Wi-Fi", "10.20.0.5/16");
    ASSERT_EQ(wifi, 13u);
    machine.AddRoute("0.0.0.0/0", "10.20.0.1", wifi, 0);
    machine.SetInterfaceMetric(kEthernetIndex, c.ethernetMetric);
    machine.SetInterfaceMetric(wifi, c.wifiMetric);
    const std::uint32_t tunnel = machine.AddTunnelAdapter("Norvane");
    machine.AddAddress(tunnel, "10.0.85.2/24");
    machine.SetInterfaceMetric(tunnel, 1);
    machine.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
    machine.AddRoute("0.0.0.0/0", "10.0.85.3", tunnel, 0);

    EXPECT_EQ(GetPhysicalUplinkFingerprint(), c.fingerprint);
    // The gateway alone is the part of the fingerprint before the '|'.
    EXPECT_EQ(VpnService::GetPhysicalGateway(), c.fingerprint.substr(0, c.fingerprint.find('|')));
  }
}

TEST_F(BypassRoutesTest, WithoutAUsablePhysicalRouteTheGatewayComesFromIpconfig) {
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  // Listed first, so that ipconfig prints the tunnel's gateway first.
  machine_.Change([](sim::Network& network) {
    // Rotating by one brings the adapter added last, the tunnel, to the front of the list.
    std::rotate(network.adapters.begin(), network.adapters.end() - 1, network.adapters.end());
  });
  machine_.RemoveDefaultRoutes();
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
  // The one physical default route has a metric that is never chosen.
  machine_.SetInterfaceMetric(kEthernetIndex, 0);
  machine_.AddRoute("0.0.0.0/0", "192.168.1.1", kEthernetIndex, 4294967295u);

  // With no usable physical route there is no fingerprint. The gateway is still found in
  // ipconfig's text, past the tunnel's gateway listed first, and the fallback is logged.
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "");
  EXPECT_EQ(VpnService::GetPhysicalGateway(), "192.168.1.1");
  EXPECT_EQ(TunnelLogLines(machine_), "@ diag: gateway from ipconfig fallback=192.168.1.1\r\n");

  machine_.RemoveDefaultRoutes();
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
  EXPECT_EQ(VpnService::GetPhysicalGateway(), "") << "the tunnel's own gateway is no fallback";
}

TEST_F(BypassRoutesTest, HostBypassRoutesGoThroughRouteExeIntoTheForwardingTable) {
  machine_.SetHostAddresses("panel.example.com", {"203.0.113.7", "198.51.100.9", "203.0.113.8"});
  machine_.SetHostAddresses("cdn.example.net", {"198.51.100.20"});
  VpnServiceTestPeer::ServerIp(service_) = "198.51.100.9";

  // Each name gives all its IPv4 addresses except the server's, and full: is stripped. geosite:
  // and an empty domain: cannot give a host route, and an address is taken as it is. A repeated
  // name adds and logs nothing more, and the empty entry does nothing at all.
  for (const char* text : {"panel.example.com", "full:cdn.example.net", "geosite:google",
                           "domain:", "8.8.8.8", "unknown.example.org", "panel.example.com", ""}) {
    service_.AddHostBypassRoute(text);
  }

  EXPECT_EQ(VpnServiceTestPeer::BypassIps(service_),
            (Rows{"203.0.113.7", "203.0.113.8", "198.51.100.20", "8.8.8.8"}));
  EXPECT_EQ(VpnServiceTestPeer::PhysicalGateway(service_), "192.168.1.1");
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ bypass: panel.example.com -> 203.0.113.7\r\n"
            "@ bypass: panel.example.com -> 203.0.113.8\r\n"
            "@ bypass: cdn.example.net -> 198.51.100.20\r\n"
            "@ bypass: no host route possible for 'geosite:google'\r\n"
            "@ bypass: no host route possible for 'domain:'\r\n"
            "@ bypass: 8.8.8.8 -> 8.8.8.8\r\n"
            "@ bypass: could not resolve 'unknown.example.org'\r\n");
  for (const char* address : {"203.0.113.7", "203.0.113.8", "198.51.100.20", "8.8.8.8"}) {
    // METRIC 1 on interface 12 shows as 26 in the table, and AddRoute's 5 as 30 in other tests:
    // the rows carry 25 more than the route's own metric.
    EXPECT_EQ(machine_.RoutesTo(address),
              Rows{std::string(address) + "/255.255.255.255 via 192.168.1.1 if=12 metric=26"});
  }
  EXPECT_EQ(machine_.RoutesTo("198.51.100.9"), Rows{}) << "the server has a route of its own";
}

TEST_F(BypassRoutesTest, WithoutAGatewayNoHostRouteIsAdded) {
  machine_.RemoveDefaultRoutes();
  // With no default route there is no gateway: the host is skipped and logged, but not recorded.
  service_.AddHostBypassRoute("8.8.8.8");
  EXPECT_EQ(VpnServiceTestPeer::BypassIps(service_), Rows{});
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ bypass: no physical gateway, skipping routes for '8.8.8.8'\r\n");
}

TEST_F(BypassRoutesTest, AStandardUsersRefusedRouteIsLoggedAndStillRecorded) {
  sim::SetCurrentIdentity(sim::kStandardUser);
  // For a standard user route.exe exits 1. The failure is logged as a command line and the table
  // stays as it was, yet the address is still recorded in the service's list.
  service_.AddHostBypassRoute("8.8.8.8");
  EXPECT_EQ(VpnServiceTestPeer::BypassIps(service_), Rows{"8.8.8.8"});
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ bypass: 8.8.8.8 -> 8.8.8.8\r\n"
            "@ CMD exit=1: route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1\r\n");
  EXPECT_EQ(machine_.RoutesTo("8.8.8.8"), Rows{});
}

TEST_F(BypassRoutesTest, LanBypassLeavesAttachedNetworksAloneAndRoutesTheOthers) {
  // A second uplink, so that the on-link subnets of both count.
  const std::uint32_t wifi = machine_.AddEthernetAdapter("Wi-Fi", "10.20.0.5/16");
  VpnServiceTestPeer::BypassSubnets(service_) = {
      "192.168.1.0/24", "192.168.1.77/24", "192.168.1.0/25", "192.168.1.0/23",
      "10.20.30.0/24",  "0.0.0.0/0",       "10.10.0.0/16",   "192.168.2.0/24",
      "172.16.5.9",     "10.0.0.0/x",      "fd00::/8"};
  machine_.AddRoute("10.10.0.0/16", "192.168.1.254", kEthernetIndex, 5);
  machine_.AddRoute("10.10.0.0/24", "192.168.1.254", kEthernetIndex, 5);
  const Rows before = machine_.ForwardTableRows();

  ::testing::internal::CaptureStderr();
  service_.AddLanBypassRoutes();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const std::string leftAlone[] = {
      "'192.168.1.0/24' left alone, it overlaps the on-link 192.168.1.0/24 of interface 12",
      "'192.168.1.77/24' left alone, it overlaps the on-link 192.168.1.0/24 of interface 12",
      "'192.168.1.0/25' left alone, it overlaps the on-link 192.168.1.0/24 of interface 12",
      "'192.168.1.0/23' left alone, it overlaps the on-link 192.168.1.0/24 of interface 12",
      "'10.20.30.0/24' left alone, it overlaps the on-link 10.20.0.0/16 of interface " +
          std::to_string(wifi),
      "'0.0.0.0/0' left alone, it covers every address",
  };
  std::string expectedErrors;
  std::string expectedLog;
  for (const std::string& line : leftAlone) {
    expectedErrors += "VPN Service: bypass: LAN subnet " + line + "\n";
    expectedLog += "@ bypass: LAN subnet " + line + "\r\n";
  }
  expectedErrors +=
      "VPN Service: Adding LAN bypass route: route ADD 10.10.0.0 MASK 255.255.0.0 "
      "192.168.1.1 METRIC 1\n"
      "VPN Service: Adding LAN bypass route: route ADD 192.168.2.0 MASK 255.255.255.0 "
      "192.168.1.1 METRIC 1\n"
      "VPN Service: Adding LAN bypass route: route ADD 172.16.5.9 MASK 255.255.255.255 "
      "192.168.1.1 METRIC 1\n"
      "VPN Service: skipping malformed bypass subnet: 10.0.0.0/x\n"
      "VPN Service: skipping non-IPv4 bypass subnet: fd00::/8\n";
  EXPECT_EQ(errors, expectedErrors);
  EXPECT_EQ(TunnelLogLines(machine_), expectedLog);

  // Of what the machine had, only the earlier route of one added
  // destination and mask is gone.
  const Rows after = machine_.ForwardTableRows();
  Rows removed;
  // The rows the machine had that are no longer in the table.
  std::copy_if(before.begin(), before.end(), std::back_inserter(removed), [&](const auto& row) {
    return std::find(after.begin(), after.end(), row) == after.end();
  });
  EXPECT_EQ(removed, Rows{"10.10.0.0/255.255.0.0 via 192.168.1.254 if=12 metric=30"});
  EXPECT_EQ(machine_.RoutesTo("10.10.0.0"),
            (Rows{"10.10.0.0/255.255.0.0 via 192.168.1.1 if=12 metric=26",
                  "10.10.0.0/255.255.255.0 via 192.168.1.254 if=12 metric=30"}))
      << "a route of the same destination with another mask stays";
  EXPECT_EQ(machine_.RoutesTo("192.168.2.0"),
            Rows{"192.168.2.0/255.255.255.0 via 192.168.1.1 if=12 metric=26"});
  EXPECT_EQ(machine_.RoutesTo("172.16.5.9"),
            Rows{"172.16.5.9/255.255.255.255 via 192.168.1.1 if=12 metric=26"});
}

// The stop deletes the LAN bypass routes the session added, and only those:
// a route the user had to another destination, one the user made for a
// subnet whose own add had failed, and a route of a listed subnet that the
// machine had before the session (replaced by the session's) leave a route.
TEST_F(BypassRoutesTest, TheStopDeletesTheLanBypassRoutesThatWereAdded) {
  VpnServiceTestPeer::BypassSubnets(service_) = {"10.10.0.0/16", "172.16.5.9", "192.168.2.0/24",
                                                 "10.10.0.0/16", "10.40.0.0/16"};
  machine_.AddRoute("10.30.0.0/16", "192.168.1.254", kEthernetIndex, 5);
  machine_.AddRoute("10.40.0.0/16", "192.168.1.254", kEthernetIndex, 5);
  sim::AddFaultRule({"CreateProcessW", "route ADD 192.168.2.0", "", 1, 1, 5});
  service_.AddLanBypassRoutes();
  // The repeated subnet gives a single route.
  ASSERT_EQ(machine_.RoutesTo("10.10.0.0").size(), 1u);
  ASSERT_EQ(machine_.RoutesTo("172.16.5.9").size(), 1u);
  ASSERT_EQ(machine_.RoutesTo("192.168.2.0"), Rows{});
  machine_.AddRoute("192.168.2.0/24", "192.168.1.254", kEthernetIndex, 5);

  service_.Stop();

  EXPECT_EQ(machine_.RoutesTo("10.10.0.0"), Rows{});
  EXPECT_EQ(machine_.RoutesTo("172.16.5.9"), Rows{});
  EXPECT_EQ(machine_.RoutesTo("10.30.0.0"),
            Rows{"10.30.0.0/255.255.0.0 via 192.168.1.254 if=12 metric=30"});
  EXPECT_EQ(machine_.RoutesTo("192.168.2.0"),
            Rows{"192.168.2.0/255.255.255.0 via 192.168.1.254 if=12 metric=30"});
  EXPECT_EQ(machine_.RoutesTo("10.40.0.0").size(), 1u);
}

// The session puts its host routes in place of the machine's routes to the
// server, the two resolvers and the bypass hosts; the stop deletes exactly
// its own and puts the machine's back as they were, also one that matched
// the session's own but for its metric.
TEST_F(BypassRoutesTest, TheStopPutsBackTheHostRoutesTheMachineHad) {
  machine_.SetHostAddresses("panel.example.com", {"203.0.113.7"});
  machine_.AddRoute("203.0.113.50/32", "192.168.1.254", kEthernetIndex, 9);
  machine_.AddRoute("1.1.1.1/32", "192.168.1.254", kEthernetIndex, 7);
  machine_.AddRoute("8.8.8.8/32", "192.168.1.1", kEthernetIndex, 3);
  machine_.AddRoute("203.0.113.7/32", "192.168.1.254", kEthernetIndex, 5);
  machine_.AddRoute("9.9.9.9/32", "192.168.1.1", kEthernetIndex, 1);
  const Rows before = machine_.ForwardTableRows();

  VpnServiceTestPeer::AddServerRoutes(service_, "203.0.113.50");
  for (const char* host : {"panel.example.com", "8.8.8.8", "198.51.100.20"}) {
    service_.AddHostBypassRoute(host);
  }
  for (const char* address : {"203.0.113.50", "1.1.1.1", "8.8.8.8", "203.0.113.7"}) {
    EXPECT_EQ(machine_.RoutesTo(address),
              Rows{std::string(address) + "/255.255.255.255 via 192.168.1.1 if=12 metric=26"});
  }
  // The network changes file exists while the session's routes stand; the stop deletes it.
  EXPECT_TRUE(machine_.Exists(NetworkChangesPath()));

  service_.Stop();

  EXPECT_EQ(machine_.ForwardTableRows(), before);
  EXPECT_FALSE(machine_.Exists(NetworkChangesPath()));
}

TEST_F(BypassRoutesTest, TheServerResolvesFromTheMachinesNames) {
  machine_.SetHostAddresses("vpn.example.com", {"203.0.113.50", "203.0.113.51"});
  // The first of the name's addresses is taken. A literal is returned as given, even when it is
  // not a valid IPv4 address, and an unknown name or a failing getaddrinfo gives an empty string.
  EXPECT_EQ(VpnService::ResolveServerIPv4("vpn.example.com"), "203.0.113.50");
  EXPECT_EQ(VpnService::ResolveServerIPv4("999.1.1.1"), "999.1.1.1");
  EXPECT_EQ(VpnService::ResolveServerIPv4("missing.example.com"), "");
  sim::AddFaultRule({"getaddrinfo", "vpn.example.com", "", 1, 1, 11002});
  EXPECT_EQ(VpnService::ResolveServerIPv4("vpn.example.com"), "");
}

}  // namespace
