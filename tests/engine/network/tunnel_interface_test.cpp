/*
 * Tests the tunnel-interface functions: finding the tunnel adapter's index, checking and comparing
 * default routes, dropping them, clearing the tunnel address, the best-route probe, IPv6 default
 * detection and enabling the interface. Table-driven tests build a fresh NetworkMachine per case;
 * the other tests share the fixture's machine. Actions that change the system need administrator
 * rights and log one line per change. The best-route probe logs each route it finds. Read failures
 * are injected with fault rules.
 */
#include "engine/network/tunnel_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/faults.h"
#include "tests/engine/network/network_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::kEthernetIndex;
using norvane::test::NetworkMachine;
using norvane::test::TunnelLogLines;
namespace sim = platform::sim;

class TunnelInterfaceTest : public ::testing::Test {
 protected:
  NetworkMachine machine_;
};

TEST_F(TunnelInterfaceTest, DefaultRouteChecksCompareTheFirstMetricOfEveryDefaultRoute) {
  struct Route {
    bool onTunnel;
    std::string nextHop;
    std::uint32_t metric;
  };
  struct Case {
    std::string name;
    bool tunnelAdapter;
    std::vector<Route> routes;
    bool has;
    bool wins;
  };
  // A default counts as the tunnel's if it is on the tunnel interface or goes via 10.0.85.1. So
  // both the other-interface and other-next-hop cases count, and they win with 2 against 25.
  // Without an adapter only the next hop can count, and 30 loses to 25.
  const Case cases[] = {
      {"a tie with the physical route wins",
       true,
       {{false, "192.168.1.1", 25}, {true, "10.0.85.1", 25}},
       true,
       true},
      {"a higher tunnel metric loses",
       true,
       {{false, "192.168.1.1", 3}, {true, "10.0.85.1", 5}},
       true,
       false},
      {"no default route at all", true, {}, false, false},
      {"via 10.0.85.1 on another interface",
       true,
       {{false, "192.168.1.1", 25}, {false, "10.0.85.1", 2}},
       true,
       true},
      {"on the tunnel interface with another next hop",
       true,
       {{false, "192.168.1.1", 25}, {true, "10.0.85.254", 2}},
       true,
       true},
      {"without a tunnel adapter only the next hop counts",
       false,
       {{false, "192.168.1.1", 25}, {false, "10.0.85.1", 30}},
       true,
       false},
      {"without a tunnel adapter a physical route is no tunnel route",
       false,
       {{false, "192.168.1.1", 25}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkMachine machine;
    machine.RemoveDefaultRoutes();
    // Removing the home default and zeroing both interface metrics leaves each route's own metric
    // as its whole metric. So 25 against 25 is a tie, which the tunnel wins.
    machine.SetInterfaceMetric(kEthernetIndex, 0);
    // Stays 0 without an adapter, so no route in those cases sits on a tunnel interface.
    std::uint32_t tunnel = 0;
    if (c.tunnelAdapter) {
      tunnel = machine.AddTunnelAdapter("Norvane");
      machine.AddAddress(tunnel, "10.0.85.2/24");
      machine.SetInterfaceMetric(tunnel, 0);
    }
    for (const Route& route : c.routes) {
      machine.AddRoute("0.0.0.0/0", route.nextHop, route.onTunnel ? tunnel : kEthernetIndex,
                       route.metric);
    }
    // With no default route at all, neither the presence check nor the comparison holds.
    EXPECT_EQ(HasTunDefaultRoute(), c.has);
    EXPECT_EQ(IsTunDefaultRouteWinning(), c.wins);
  }
}

TEST_F(TunnelInterfaceTest, TunnelIndexPrefersTheExactNameThenTheLowestNumber) {
  struct Case {
    std::vector<std::string> adapters;
    // Index into adapters of the expected one; -1 for none.
    int expected;
  };
  // The exact name beats "Norvane 2". Among numbered names the lower wins: "Norvane 2" over
  // "Norvane 3", and "Norvane 7" over the eleven-digit one. "Norvane 2" is taken over "Norvane
  // 02". A different case, a double space, or a non-numeric or empty suffix matches nothing.
  const Case cases[] = {
      {{"Norvane 3", "Norvane 2"}, 1},
      {{"Norvane 3", "Norvane", "Norvane 2"}, 1},
      {{"Norvane 2", "Norvane 02"}, 0},
      {{"Norvane 99999999999", "Norvane 7"}, 1},
      {{"Norvane x", "norvane", "Norvane  2", "Norvane Network", "Norvane "}, -1},
  };
  for (const Case& c : cases) {
    NetworkMachine machine;
    std::vector<std::uint32_t> indexes;
    for (const std::string& name : c.adapters) indexes.push_back(machine.AddTunnelAdapter(name));
    // No matching adapter reads as index 0.
    EXPECT_EQ(GetTunInterfaceIndex(), c.expected < 0 ? 0u : indexes[c.expected])
        << ::testing::PrintToString(c.adapters);
  }
}

TEST_F(TunnelInterfaceTest, FastDisconnectDropsEveryTunnelDefaultRouteAndCountsThem) {
  machine_.RunAsAdministrator();
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", kEthernetIndex, 1);

  EXPECT_EQ(DropTunDefaultRoutes(), 2);
  EXPECT_EQ(TunnelLogLines(machine_), "@ fast-disconnect: dropped 2 Norvane default route(s)\r\n");
  EXPECT_EQ(machine_.RoutesTo("0.0.0.0"),
            std::vector<std::string>{"0.0.0.0/0.0.0.0 via 192.168.1.1 if=12 metric=25"});
  EXPECT_EQ(machine_.RoutesTo("10.0.85.0").size(), 1u) << "the tunnel's on-link route stays";

  // A second drop finds nothing, returns 0 and adds no log line.
  EXPECT_EQ(DropTunDefaultRoutes(), 0);
  EXPECT_EQ(TunnelLogLines(machine_), "@ fast-disconnect: dropped 2 Norvane default route(s)\r\n");
}

TEST_F(TunnelInterfaceTest, AStandardUserCannotDropRoutesOrClearTheAddress) {
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);

  // Without administrator rights the drop returns 0 and the clear returns false, with no log line,
  // and the route and the address both remain.
  EXPECT_EQ(DropTunDefaultRoutes(), 0);
  EXPECT_FALSE(ClearTunAddress());
  EXPECT_TRUE(HasTunDefaultRoute());
  EXPECT_TRUE(HasTunAddress());
  EXPECT_EQ(TunnelLogLines(machine_), "");
}

TEST_F(TunnelInterfaceTest, ClearTunAddressRemovesTheAddressFromEveryTunnelAdapter) {
  machine_.RunAsAdministrator();
  const std::uint32_t first = machine_.AddTunnelAdapter("Norvane 2");
  const std::uint32_t second = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(first, "10.0.85.2/24");
  machine_.AddAddress(second, "10.0.85.2/24");
  // A /32 of the same address on Ethernet shows that only tunnel adapters are cleared.
  machine_.AddAddress(kEthernetIndex, "10.0.85.2/32");
  ASSERT_TRUE(HasTunAddress());

  // Both tunnel adapters lose the address, with one log line each. A second clear finds nothing
  // and returns false.
  EXPECT_TRUE(ClearTunAddress());
  EXPECT_FALSE(HasTunAddress());
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ fast-disconnect: cleared Norvane address 10.0.85.2\r\n"
            "@ fast-disconnect: cleared Norvane address 10.0.85.2\r\n");
  EXPECT_EQ(machine_.RoutesTo("10.0.85.0"), std::vector<std::string>{})
      << "the address took its on-link routes along";
  EXPECT_EQ(machine_.RoutesTo("10.0.85.2").size(), 1u) << "the Ethernet address stays";
  EXPECT_FALSE(ClearTunAddress());
}

TEST_F(TunnelInterfaceTest, BestRouteToTheProbeShowsWhichInterfaceCarriesTraffic) {
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  EXPECT_FALSE(IsBestRouteViaTun());

  machine_.SetInterfaceMetric(tunnel, 1);
  // Interface metric 1 plus route metric 1 gives 2, under 25, so the probe now picks the tunnel.
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
  EXPECT_TRUE(IsBestRouteViaTun());
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ diag: best_route 1.0.0.1 via 192.168.1.1 if=12 metric=25\r\n"
            "@ diag: best_route 1.0.0.1 via 10.0.85.1 if=" +
                std::to_string(tunnel) + " metric=2\r\n");
}

TEST_F(TunnelInterfaceTest, AFailedBestRouteLookupIsLoggedAndReadsAsNotViaTheTunnel) {
  // The failed lookup is logged with its error code and read as not via the tunnel.
  sim::AddFaultRule({"GetBestRoute", "1.0.0.1", "", 1, 0, 1232});
  EXPECT_FALSE(IsBestRouteViaTun());
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ diag: GetBestRoute(1.0.0.1) failed err=1232 (ignored if table metric wins)\r\n");
}

TEST_F(TunnelInterfaceTest, UnreadableTablesReadAsNoTunnelState) {
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);
  // A read of the forwarding table makes a size query and a read; failing
  // either reads as empty, as does an adapter list that cannot be read.
  for (const std::uint32_t fromCall : {1u, 2u}) {
    sim::ClearFaultRules();
    sim::AddFaultRule({"GetIpForwardTable", "AF_INET", "", fromCall, 1, 8});
    EXPECT_FALSE(HasTunDefaultRoute()) << fromCall;
  }
  sim::ClearFaultRules();
  // A failed adapter list makes HasTunAddress false even though the address exists.
  sim::AddFaultRule({"GetAdaptersAddresses", "AF_INET", "", 1, 1, 8});
  EXPECT_FALSE(HasTunAddress());
}

TEST_F(TunnelInterfaceTest, AnyIpv6DefaultRouteCounts) {
  EXPECT_FALSE(HasIpv6DefaultRoute());
  machine_.Change([](sim::Network& network) {
    // A /32 IPv6 route is not a default; only prefix length 0 counts, with any next hop.
    network.ipv6Routes.push_back({*sim::ParseIpv6("2001:db8::"), 32, {}, kEthernetIndex, 256});
  });
  EXPECT_FALSE(HasIpv6DefaultRoute());
  machine_.Change([](sim::Network& network) {
    network.ipv6Routes.push_back({{}, 0, *sim::ParseIpv6("fe80::1"), kEthernetIndex, 256});
  });
  EXPECT_TRUE(HasIpv6DefaultRoute());
}

TEST_F(TunnelInterfaceTest, EnablingTheInterfaceRunsNetshForTheAdapterFound) {
  machine_.RunAsAdministrator();
  // With no tunnel adapter nothing runs and nothing is logged.
  EnableTunInterface();
  EXPECT_EQ(TunnelLogLines(machine_), "") << "no adapter, no command";

  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane 2");
  machine_.Change([&](sim::Network& network) {
    sim::FindAdapterByIndex(network, tunnel)->adminEnabled = false;
  });
  EXPECT_TRUE(IsTunAdapterPresent()) << "a disabled adapter is still listed";
  EXPECT_EQ(GetTunInterfaceIndex(), 0u) << "but not among the IPv4 interfaces";

  // Enabling finds the disabled adapter by its listing and runs netsh for it. Afterwards the
  // adapter is back among the IPv4 interfaces, and the successful command logs nothing.
  EnableTunInterface();
  EXPECT_EQ(GetTunInterfaceIndex(), tunnel);
  EXPECT_EQ(TunnelLogLines(machine_), "");
}

}  // namespace
