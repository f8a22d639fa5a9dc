// A whole VPN session on a simulated machine through the real proxy core:
// it comes up, carries traffic that the counters show, answers the delay
// probe, and its stop leaves the machine as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/network/proxy_sharing_firewall.h"
#include "engine/network/tunnel_interface.h"
#include "platform/sim/devices.h"
#include "platform/sim/network.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/text.h"
#include "platform/wfp.h"
#include "tests/engine/session/session_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;

std::string RouteText(const sim::Ipv4Route& route) {
  return sim::FormatIpv4(route.destination) + "/" +
         std::to_string(sim::PrefixOfMask(route.mask).value_or(-1)) + " via " +
         sim::FormatIpv4(route.nextHop);
}

std::vector<std::string> ActiveRoutes() {
  sim::Network network = sim::Read<sim::Network>();
  std::vector<std::string> routes;
  for (const sim::Ipv4Route& route : sim::ActiveIpv4Routes(network)) {
    routes.push_back(RouteText(route));
  }
  return routes;
}

bool Holds(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::uint64_t StatusNumber(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(" " + name + "=");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 2));
}

const sim::Adapter* FindAdapter(const sim::Network& network, const std::string& name) {
  for (const sim::Adapter& adapter : network.adapters) {
    if (adapter.friendlyName == name) return &adapter;
  }
  return nullptr;
}

// What a session leaves on the machine when it stops, each item with its
// reason.
std::vector<std::string> LeftOnPurpose() {
  const std::string adapter =
      "network: adapter index=13 luid=14918173765664768 name={G} friendly=Norvane "
      "description=Norvane%20WinTUN type=53 admin=yes connected=no speed=100000000000 dhcp=no "
      "ipv4= ";
  const std::string adapterEnd = " device=SWD\\Wintun\\{G} owner=P/T session=0/0";
  const std::string device =
      "devices: device id=SWD\\Wintun\\{G} class={G} name=Norvane desc=Norvane%20WinTUN "
      "present=yes owner=P/T profile=";
  const std::string software = "registry: key path=HKEY_LOCAL_MACHINE\\SOFTWARE";
  const std::string networkList =
      software + "\\Microsoft\\Windows%20NT\\CurrentVersion\\NetworkList";
  std::vector<std::string> left = {
      // What netsh set on the persistent adapter: its DNS servers (given by
      // DNS leak protection, which puts back only the other adapters'), its
      // interface metric and its default route. The stop drops default
      // routes from the forwarding table once tun2socks has ended, when the
      // adapter has no media and the table lists none of its routes, so the
      // route stays stored. All three come back with the adapter's next
      // session, which sets them again.
      "+ " + adapter +
          "dns4=9.9.9.9,149.112.112.112 dns6= dhcp-dns4= announced-dns6= metric=1 "
          "auto-metric=no" +
          adapterEnd,
      "- " + adapter + "dns4= dns6= dhcp-dns4= announced-dns6= metric=10 auto-metric=yes" +
          adapterEnd,
      "+ network: route4 dest=0.0.0.0 mask=0.0.0.0 via=10.0.85.1 if=13 metric=1 protocol=3",
      // Windows keeps a profile for every network it has met: the tunnel's,
      // made when tun2socks first connected the adapter and named "Norvane
      // Network" by the engine, stays with its device.
      "+ " + device + "{G}",
      "- " + device,
      "+ " + software,
      "+ " + software + "\\Microsoft",
      "+ " + software + "\\Microsoft\\Windows%20NT",
      "+ " + software + "\\Microsoft\\Windows%20NT\\CurrentVersion",
      "+ " + networkList,
      "+ " + networkList + "\\Profiles",
      "+ " + networkList + "\\Profiles\\{G}",
      "+ registry: value name=Category type=4 data=dword:0",
      "+ registry: value name=Description type=1 data=text:Norvane%00",
      "+ registry: value name=ProfileName type=1 data=text:Norvane%20Network%00",
      // The policy key that the name-resolution change created: its value
      // goes again with the restore, the key stays, as a key a Windows
      // policy once made does.
      "+ " + software + "\\Policies",
      "+ " + software + "\\Policies\\Microsoft",
      "+ " + software + "\\Policies\\Microsoft\\Windows%20NT",
      "+ " + software + "\\Policies\\Microsoft\\Windows%20NT\\DNSClient",
      // The filter engine never hands out a filter id twice: its count goes
      // on after the DNS guard's filters are gone.
      "+ wfp: wfp v1",
      "+ wfp: engine next-filter-id=9",
  };
  std::sort(left.begin(), left.end());
  return left;
}

using SessionRoadTest = SessionTest;

TEST_F(SessionRoadTest, ComesUpCarriesTrafficAnswersTheProbeAndLeavesTheMachineAsItWas) {
  ASSERT_TRUE(host_.started());
  const Snapshot before = machine_.SettledDocuments();

  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host_.AwaitReady()) << Diagnostics();
  // DNS leak protection follows the ready tunnel.
  ASSERT_TRUE(host_.AwaitError("VPN Service: TUN interface configured and default route added"));

  EXPECT_EQ(machine_.RunningProcesses(L"xray.exe").size(), 1u);
  EXPECT_EQ(machine_.RunningProcesses(L"tun2socks.exe").size(), 1u);
  {
    const sim::Network network = sim::Read<sim::Network>();
    const sim::Adapter* tunnel = FindAdapter(network, "Norvane");
    ASSERT_NE(tunnel, nullptr);
    EXPECT_TRUE(tunnel->connected);
    ASSERT_EQ(tunnel->ipv4Addresses.size(), 1u);
    EXPECT_EQ(sim::FormatIpv4(tunnel->ipv4Addresses[0].address), "10.0.85.2");
    EXPECT_EQ(tunnel->ipv4Addresses[0].prefixLength, 24);
  }
  EXPECT_TRUE(IsTunDefaultRouteWinning());
  const std::vector<std::string> routes = ActiveRoutes();
  for (const std::string& route :
       {std::string("0.0.0.0/0 via 10.0.85.1"), std::string("127.0.0.3/32 via 192.168.1.1"),
        std::string(kPanelAddress) + "/32 via 192.168.1.1",
        std::string(kDirectAddress) + "/32 via 192.168.1.1",
        std::string("8.8.8.8/32 via 192.168.1.1"), std::string("1.1.1.1/32 via 192.168.1.1"),
        std::string(kLanSubnet) + " via 192.168.1.1"}) {
    EXPECT_TRUE(Holds(routes, route)) << route << "\n" << ::testing::PrintToString(routes);
  }
  {
    const sim::Network network = sim::Read<sim::Network>();
    const sim::Adapter* ethernet = FindAdapter(network, "Ethernet");
    ASSERT_NE(ethernet, nullptr);
    EXPECT_EQ(ethernet->ipv4Metric, 5000u);
    ASSERT_EQ(ethernet->ipv4DnsServers.size(), 1u);
    EXPECT_EQ(sim::FormatIpv4(ethernet->ipv4DnsServers[0]), "127.0.0.1");
    const sim::Adapter* tunnel = FindAdapter(network, "Norvane");
    ASSERT_EQ(tunnel->ipv4DnsServers.size(), 2u);
    EXPECT_EQ(sim::FormatIpv4(tunnel->ipv4DnsServers[0]), "9.9.9.9");
    EXPECT_EQ(sim::FormatIpv4(tunnel->ipv4DnsServers[1]), "149.112.112.112");
    EXPECT_EQ(sim::WouldPermitDns(*sim::ParseIpv4("192.168.1.1"), platform::kIpProtocolUdp,
                                  ethernet->luid)
                  .verdict,
              sim::Verdict::kBlocked);
    EXPECT_EQ(
        sim::WouldPermitDns(*sim::ParseIpv4("9.9.9.9"), platform::kIpProtocolUdp, tunnel->luid)
            .verdict,
        sim::Verdict::kPermitted);
  }
  const auto firewall = sim::Read<sim::FirewallRules>().rules;
  ASSERT_EQ(firewall.size(), 1u);
  EXPECT_EQ(firewall[0].name, kProxySharingRuleName);
  EXPECT_EQ(firewall[0].localPort, std::to_string(world_.socksPort()));

  std::string body;
  std::string error;
  ASSERT_TRUE(
      HttpGetViaSocks(world_.socksPort(), "127.0.0.4", world_.internet().port(), &body, &error))
      << error;
  EXPECT_EQ(body, world_.internet().Body());
  // The statistics thread asks the core about once a second; a loaded
  // machine may make some of its queries miss their 800 ms.
  std::string status = host_.Command("status");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (StatusNumber(status, "down") < body.size() &&
         std::chrono::steady_clock::now() < deadline) {
    status = host_.Command("status");
  }
  EXPECT_GT(StatusNumber(status, "up"), 0u) << status;
  EXPECT_GE(StatusNumber(status, "down"), body.size()) << status;

  const std::string delay = host_.Command(
      "delay http://127.0.0.4:" + std::to_string(world_.internet().port()) + "/probe");
  EXPECT_GT(std::stoi(delay.substr(6)), 0) << delay << Diagnostics();

  host_.Stop();
  host_.Command("settle");
  EXPECT_EQ(host_.Count("exit-callback"), 1);
  EXPECT_TRUE(machine_.RunningProcesses(L"xray.exe").empty());
  EXPECT_TRUE(machine_.RunningProcesses(L"tun2socks.exe").empty());
  EXPECT_EQ(StateChanges(before, machine_.SettledDocuments()), LeftOnPurpose());
}

TEST_F(SessionRoadTest, AStartRefusesWhenAnEngineFileIsMissing) {
  const std::string xrayMissing =
      "xray.exe not found. Place it in the xray folder next to norvane.exe (with geoip.dat and "
      "geosite.dat).";
  const std::string tun2socksMissing =
      "tun2socks.exe not found. Place it in the xray folder next to norvane.exe (with "
      "wintun.dll).";
  const std::string dataMissing =
      "geoip.dat / geosite.dat missing in the xray folder next to norvane.exe.";
  const std::string wintunMissing = "wintun.dll missing in the xray folder next to norvane.exe.";
  struct Case {
    const char* what;
    std::vector<EngineFile> missing;
    std::string message;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"both programs",
       {EngineFile::kXray, EngineFile::kTun2Socks},
       xrayMissing,
       "Xray executable not found.\n"},
      {"tun2socks",
       {EngineFile::kTun2Socks},
       tun2socksMissing,
       "Tun2Socks executable not found.\n"},
      {"geosite.dat", {EngineFile::kGeosite}, dataMissing, nullptr},
      {"geoip.dat", {EngineFile::kGeoip}, dataMissing, nullptr},
      {"wintun.dll", {EngineFile::kWintun}, wintunMissing, nullptr},
  };
  const std::string config = world_.ConfigFile(world_.Config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.PlaceEngineFiles();
    for (const EngineFile file : c.missing) machine_.RemoveEngineFile(file);
    const std::size_t errorsBefore = host_.ErrorText().size();
    EXPECT_EQ(host_.Start(config), "error " + c.message);
    if (c.error != nullptr) {
      EXPECT_TRUE(host_.AwaitError(c.error, std::chrono::seconds(60), errorsBefore))
          << host_.ErrorText();
    }
  }
  // wintun.dll beside a tun2socks.exe in another folder does not count.
  machine_.PlaceEngineFiles();
  machine_.RemoveEngineFile(EngineFile::kWintun);
  machine_.RemoveEngineFile(EngineFile::kTun2Socks);
  machine_.PlaceEngineFile(EngineFile::kTun2Socks, L"C:\\Users\\me\\tun2socks.exe");
  machine_.PlaceEngineFile(EngineFile::kWintun, L"C:\\Users\\me\\wintun.dll");
  EXPECT_EQ(host_.Start(config), "error " + wintunMissing);
  EXPECT_EQ(host_.Count("exit-callback"), 0);
  EXPECT_EQ(host_.Command("status").rfind("status running=0 ready=0 ", 0), 0u);
}

TEST_F(SessionRoadTest, ProgramsBesideTheApplicationAreFoundInTheirOrder) {
  const std::wstring product = kProductFolder;
  const std::wstring assets = product + L"\\data\\flutter_assets";
  const std::vector<std::wstring> candidates = {
      product + L"\\xray.exe", product + L"\\xray\\xray.exe", assets + L"\\xray.exe",
      assets + L"\\xray\\xray.exe", assets + L"\\windows\\xray\\xray.exe"};
  machine_.RemoveEngineFile(EngineFile::kXray);
  for (std::size_t first = candidates.size(); first-- > 0;) {
    machine_.PlaceEngineFile(EngineFile::kXray, candidates[first]);
    const std::string found = host_.Command("find");
    EXPECT_EQ(found.substr(0, found.find(" tun2socks=")),
              "find xray=" + platform::WideToAnsi(candidates[first]));
  }
  for (const std::wstring& candidate : candidates) machine_.Remove(candidate);
  EXPECT_EQ(host_.Command("find").rfind("find xray=- ", 0), 0u);
}

TEST_F(SessionRoadTest, AStopWithoutASessionStillCleansUpAndLogsItsTime) {
  host_.Stop();
  EXPECT_EQ(StopDurations(TunnelLogLines(machine_)).size(), 1u) << TunnelLogLines(machine_);
  EXPECT_NE(host_.ErrorText().find("VPN Service: Cleaning up network configuration..."),
            std::string::npos);
  EXPECT_EQ(host_.Count("exit-callback"), 0);
}

TEST_F(SessionRoadTest, CountersReadQuotedValuesAndOutliveTheSession) {
  host_.Command("env XRAY_ADAPTER_STATS_STYLE=quoted");
  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config(false))), "ok");
  ASSERT_TRUE(host_.AwaitReady()) << Diagnostics();
  std::string body;
  std::string error;
  ASSERT_TRUE(
      HttpGetViaSocks(world_.socksPort(), "127.0.0.4", world_.internet().port(), &body, &error))
      << error;
  std::string status = host_.Command("status");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (StatusNumber(status, "down") < body.size() &&
         std::chrono::steady_clock::now() < deadline) {
    status = host_.Command("status");
  }
  EXPECT_GE(StatusNumber(status, "down"), body.size()) << status;
  const std::string counters =
      status.substr(status.find(" up="), status.find(" socks=") - status.find(" up="));
  host_.Stop();
  const std::string after = host_.Command("status");
  EXPECT_NE(after.find(counters), std::string::npos) << after;
  EXPECT_NE(after.find(" socks=0"), std::string::npos) << after;
}

}  // namespace
}  // namespace norvane::test
