/*
 * Checks the block of lines that LogConnectDiagnostics writes to the tunnel log, and the
 * default-route listing that LogDefaultRoutes writes. Each test shapes a simulated machine through
 * NetworkMachine and may add fault rules so that a platform call fails. It then compares the exact
 * log text read back by TunnelLogLines. The expected strings fix the order of the lines, the
 * yes/no wording, and how a failed lookup or an empty argument shows up.
 */
#include "engine/network/connect_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/faults.h"
#include "tests/engine/network/network_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::kEthernetIndex;
using norvane::test::NetworkMachine;
using norvane::test::TunnelLogLines;
namespace sim = platform::sim;

class ConnectDiagnosticsTest : public ::testing::Test {
 protected:
  NetworkMachine machine_;
};

TEST_F(ConnectDiagnosticsTest, TheBlockShowsTheTunnelStateAndEveryDefaultRoute) {
  const std::uint32_t tunnel = machine_.AddTunnelAdapter("Norvane");
  // The expected block hard-codes if=13, so the new adapter must take the next index after the
  // Ethernet adapter's 12.
  ASSERT_EQ(tunnel, 13u);
  machine_.AddAddress(tunnel, "10.0.85.2/24");
  machine_.SetInterfaceMetric(tunnel, 1);
  machine_.AddRoute("0.0.0.0/0", "10.0.85.1", tunnel, 1);

  LogConnectDiagnostics("192.168.1.1", "203.0.113.7");

  EXPECT_EQ(TunnelLogLines(machine_),
            "@ === connect diagnostics begin ===\r\n"
            "@ diag: adapter_listed=yes\r\n"
            "@ diag: adapter_ip_10.0.85.2=yes\r\n"
            "@ diag: default_listed_Norvane=yes\r\n"
            "@ diag: default_metric_wins=yes\r\n"
            "@ diag: best_route 1.0.0.1 via 10.0.85.1 if=13 metric=2\r\n"
            "@ diag: best_route_via_Norvane=yes\r\n"
            "@ diag: ipv6_default_present=no\r\n"
            "@ diag: physical_gateway=192.168.1.1\r\n"
            "@ diag: server_bypass_ip=203.0.113.7\r\n"
            "@ diag: IPv4 default via 10.0.85.1 if=13 metric=2\r\n"
            "@ diag: IPv4 default via 192.168.1.1 if=12 metric=25\r\n"
            "@ diag: IPv4 default route count=2\r\n"
            "@ === connect diagnostics end ===\r\n");
}

TEST_F(ConnectDiagnosticsTest, EmptyTextsAndFailedReadsShowAsSuch) {
  sim::AddFaultRule({"GetBestRoute", "1.0.0.1", "", 1, 0, 1231});
  machine_.Change([](sim::Network& network) {
    // An IPv6 route with prefix length 0 on Ethernet makes ipv6_default_present=yes even though no
    // tunnel exists.
    network.ipv6Routes.push_back({{}, 0, *sim::ParseIpv6("fe80::1"), kEthernetIndex, 256});
  });

  // An empty gateway prints as (empty), while an empty bypass address drops its line entirely, as
  // the expected text shows.
  LogConnectDiagnostics("", "");

  EXPECT_EQ(TunnelLogLines(machine_),
            "@ === connect diagnostics begin ===\r\n"
            "@ diag: adapter_listed=no\r\n"
            "@ diag: adapter_ip_10.0.85.2=no\r\n"
            "@ diag: default_listed_Norvane=no\r\n"
            "@ diag: default_metric_wins=no\r\n"
            "@ diag: GetBestRoute(1.0.0.1) failed err=1231 (ignored if table metric wins)\r\n"
            "@ diag: best_route_via_Norvane=no\r\n"
            "@ diag: ipv6_default_present=yes\r\n"
            "@ diag: physical_gateway=(empty)\r\n"
            "@ diag: IPv4 default via 192.168.1.1 if=12 metric=25\r\n"
            "@ diag: IPv4 default route count=1\r\n"
            "@ === connect diagnostics end ===\r\n");
}

TEST_F(ConnectDiagnosticsTest, TheDefaultRouteListingEndsWithItsReadFailure) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {1, "@ diag: GetIpForwardTable size failed\r\n"},
      {2, "@ diag: GetIpForwardTable failed\r\n"},
  };
  // Each case gets a fresh machine. Call 1 is the size query and call 2 the read, and each has its
  // own failure line. The expected log is that line alone, so the listing stops there with no
  // routes and no count.
  for (const auto& [fromCall, line] : cases) {
    NetworkMachine machine;
    sim::AddFaultRule({"GetIpForwardTable", "AF_INET", "", fromCall, 1, 8});
    LogDefaultRoutes();
    EXPECT_EQ(TunnelLogLines(machine), line);
  }
}

}  // namespace
