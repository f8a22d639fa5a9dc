/*
 * Checks the text rewrite that VpnService::InjectXrayConfig applies to Xray JSON configurations,
 * comparing results byte for byte, as parsed JSON, or by what they must or must not contain. The
 * fixture runs each call under a stderr capture and reads the tunnel log written to the test
 * machine, so tests can check the messages a rewrite leaves behind. Further tests check the two
 * extractors the rewrite relies on, ExtractCustomDnsServers and VpnService::ExtractServerAddress.
 * They cover fixed edge cases, exact reach distances, and random texts compared with std::regex
 * reference versions.
 */
#include "engine/config/xray_config_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/config/client_meta.h"
#include "engine/config/routing_rules.h"
#include "engine/vpn_service.h"
#include "tests/engine/config/config_text_support.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::CerrCapture;
using norvane::test::IsValidJson;
using norvane::test::SampleConfig;
using norvane::test::TunnelLogLines;

// The inserted texts, spelled out here byte for byte.
const std::string kLoopbackListen = "\"listen\": \"127.0.0.1\"";
// Newline plus "stats": {}, which is 1 + 12 = 13 bytes, as pinned below.
const std::string kStatsBlock = "\n\"stats\": {},";
const std::string kPolicyBlock =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true "
    "} },";
const std::string kApiBlock = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
// The same server list that appears inside kDnsBlock and replaces an existing servers array.
const std::string kForcedServerList = "[\"8.8.8.8\",\"1.1.1.1\"]";
const std::string kDnsBlock =
    "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";
const std::string kApiInbound =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n "
    "     \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n "
    "   },";

// Each test gets a fresh machine and service. SetUp clears the log directory, so TunnelLogLines
// shows only this test's lines.
class XrayConfigRewriteTest : public ::testing::Test {
 protected:
  // On Windows the machine is the real one: start from an empty log there.
  void SetUp() override { machine_.Remove(L"C:\\ProgramData\\Norvane\\logs"); }

  // Only the stderr of this one call is kept; stderr_ is overwritten on every call.
  std::string Inject(const std::string& config) {
    CerrCapture capture;
    std::string result = service_.InjectXrayConfig(config);
    stderr_ = capture.Text();
    return result;
  }

  norvane::test::TestMachine machine_;
  VpnService service_;
  std::string stderr_;
};

TEST_F(XrayConfigRewriteTest, InsertedTextsHaveTheirByteCounts) {
  EXPECT_EQ(kLoopbackListen.size(), 21u);
  EXPECT_EQ(kStatsBlock.size(), 13u);
  EXPECT_EQ(kPolicyBlock.size(), 88u);
  EXPECT_EQ(kApiBlock.size(), 55u);
  EXPECT_EQ(kForcedServerList.size(), 21u);
  EXPECT_EQ(kDnsBlock.size(), 67u);
  EXPECT_EQ(kApiInbound.size(), 163u);
}

// A configuration with none of the sections gets every block. The expected text is built from the
// inserted constants in the order they must appear after the opening brace, with the api inbound
// placed right after "inbounds": [.
TEST_F(XrayConfigRewriteTest, BareConfigurationGetsEveryInsertionInOrder) {
  const std::string config =
      R"({"inbounds": [{"port": 1080, "protocol": "socks"}], "outbounds": [{"protocol": "vless", )"
      R"("settings": {"vnext": [{"address": "vpn.example:443"}]}}]})";
  const std::string result = Inject(config);

  std::string routingBlock = R"({"log": 1})";
  ASSERT_TRUE(InjectRoutingRules(routingBlock, "vpn.example", {kDefaultPanelHost}, {}));
  // Cuts the routing text out of a helper run. Starting at 1 drops the opening brace, and the
  // length drops the 9 bytes of "log": 1} at the end, keeping whatever InjectRoutingRules put
  // before the log member.
  routingBlock =
      routingBlock.substr(1, routingBlock.size() - 1 - std::string(R"("log": 1})").size());

  EXPECT_EQ(result, "{" + routingBlock + kDnsBlock + kApiBlock + kPolicyBlock + kStatsBlock +
                        R"("inbounds": [)" + kApiInbound +
                        config.substr(std::string(R"({"inbounds": [)").size()));
  EXPECT_TRUE(IsValidJson(result)) << result;
  EXPECT_EQ(
      stderr_,
      "VPN Service: Extracted server address: vpn.example\n"
      "VPN Service: Added routing rules - VPN server (vpn.example) + app panel -> direct, all "
      "other -> proxy\n");
  // With no DNS servers of its own in the configuration, the log names Quad9 as the OS DNS.
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=Quad9\r\n"
            "@ Xray routing rules injected (api/stats + bypass)\r\n");
}

// The sample already has stats, policy and api, so those blocks and the api inbound are absent.
// The DNS block still lands at index 1, right after the opening brace.
TEST_F(XrayConfigRewriteTest, ReadyConfigurationGetsOnlyRoutingAndDns) {
  const std::string config = SampleConfig("stats_api_ready.json");
  const std::string result = Inject(config);
  EXPECT_EQ(result.find("\n\"stats\""), std::string::npos);
  EXPECT_EQ(result.find("\n\"policy\""), std::string::npos);
  EXPECT_EQ(result.find("\n\"api\""), std::string::npos);
  EXPECT_EQ(result.find(kApiInbound), std::string::npos);
  EXPECT_EQ(result.find(kDnsBlock), 1u);
  EXPECT_TRUE(IsValidJson(result)) << result;
}

// "api" appearing only as a tag value is enough to skip the api block.
TEST_F(XrayConfigRewriteTest, ApiAsATagValueCountsAsTheApiObject) {
  const std::string result = Inject(R"({"stats": {}, "policy": {}, "inbounds": [{"tag": "api"}]})");
  EXPECT_EQ(result.find("StatsService"), std::string::npos);
}

// The sample's own DNS server is recorded on the service and named in the log, while the servers
// array in the output is the forced list.
TEST_F(XrayConfigRewriteTest, DnsServerArrayIsReplacedWhole) {
  const std::string result = Inject(SampleConfig("vmess_ws.json"));
  ASSERT_TRUE(IsValidJson(result)) << result;
  const auto dns = nlohmann::json::parse(result)["dns"];
  EXPECT_EQ(dns["servers"], nlohmann::json::parse(kForcedServerList));
  EXPECT_EQ(dns["queryStrategy"], "UseIPv4");
  EXPECT_EQ(VpnServiceTestPeer::CustomDnsServers(service_),
            (std::vector<std::string>{"94.140.14.14"}));
  EXPECT_NE(TunnelLogLines(machine_).find(
                "@ Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=94.140.14.14\r\n"),
            std::string::npos);
}

// The distance is measured from the start of "dns" to the start of "servers". When that array is
// out of reach, the original array stays and kDnsBlock is inserted instead.
TEST_F(XrayConfigRewriteTest, ServerArrayMustStandNearTheFirstDnsText) {
  struct Case {
    std::size_t distance;
    bool replaced;
  };
  // "servers" at D + 2000 is out of reach, D + 1999 in reach.
  for (const Case c : {Case{1999, true}, Case{2000, false}}) {
    const std::string config =
        R"({"dns": {"x": ")" + std::string(c.distance - 17, 'x') + R"(", "servers": ["9.9.9.9"]}})";
    ASSERT_EQ(config.find("\"servers\"") - config.find("\"dns\""), c.distance);
    const std::string result = Inject(config);
    EXPECT_EQ(result.find(kDnsBlock) != std::string::npos, !c.replaced) << c.distance;
    EXPECT_EQ(result.find("[\"9.9.9.9\"]") == std::string::npos, c.replaced) << c.distance;
    EXPECT_TRUE(IsValidJson(result));
  }
}

// "dns" first appears as a protocol value. The servers array near it is still replaced, and no dns
// block is added.
TEST_F(XrayConfigRewriteTest, FirstDnsTextCountsWhereverItStands) {
  const std::string config =
      R"({"outbounds": [{"protocol": "dns", "tag": "dns-out"}, {"settings": {"servers": [{"address": "a.example"}]}}]})";
  const std::string result = Inject(config);
  EXPECT_NE(result.find(R"("servers": ["8.8.8.8","1.1.1.1"])"), std::string::npos) << result;
  EXPECT_EQ(result.find(kDnsBlock), std::string::npos);
}

// Only the bracketed, quoted "[::1]" changes, whatever the spacing around the colon, and it is
// rewritten in kLoopbackListen's spacing; "::1" without brackets and other addresses stay.
TEST_F(XrayConfigRewriteTest, OnlyLoopbackV6ListenersChange) {
  const std::string result = Inject(
      R"({"inbounds": [{"listen": "[::1]", "port": 1}, {"listen" :"[::1]"}, {"listen": "0.0.0.0"}, {"listen": "::1"}]})");
  EXPECT_NE(
      result.find(
          R"({"listen": "127.0.0.1", "port": 1}, {"listen": "127.0.0.1"}, {"listen": "0.0.0.0"}, {"listen": "::1"}])"),
      std::string::npos)
      << result;
}

// The session members set through the peer must show up in these rule positions, in the order set,
// and the process count appears in the log.
TEST_F(XrayConfigRewriteTest, RoutingRulesUseTheSessionMembers) {
  VpnServiceTestPeer::PanelHost(service_) = "panel.norvane.example";
  VpnServiceTestPeer::DirectDomains(service_) = {"domain:bank.example", "198.51.100.20"};
  VpnServiceTestPeer::BlockedApps(service_) = {"telegram.exe", "steam.exe"};
  const std::string result = Inject(SampleConfig("vless_reality.json"));
  ASSERT_TRUE(IsValidJson(result)) << result;
  const auto rules = nlohmann::json::parse(result)["routing"]["rules"];
  ASSERT_EQ(rules.size(), 11u);
  EXPECT_EQ(rules[1]["domain"][0], "vpn.example.net");
  EXPECT_EQ(rules[2]["domain"][0], "panel.norvane.example");
  EXPECT_EQ(rules[3]["domain"][0], "domain:bank.example");
  EXPECT_EQ(rules[4]["ip"][0], "198.51.100.20");
  EXPECT_EQ(rules[5]["process"][0], "telegram.exe");
  EXPECT_EQ(rules[6]["process"][0], "steam.exe");
  EXPECT_EQ(rules[8]["outboundTag"], "proxy");
  EXPECT_EQ(rules[9]["outboundTag"], "block");
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=9.9.9.9\r\n"
            "@ Xray process bypass rules: 2\r\n"
            "@ Xray routing rules injected (api/stats + bypass)\r\n");
}

// stats, policy, api and dns are present, and "rules" appears only as a value. Routing injection
// fails and logs a warning, and the text is otherwise unchanged apart from the empty servers array
// being replaced.
TEST_F(XrayConfigRewriteTest, RoutingFailureIsLoggedAndTheTextGoesOn) {
  const std::string config =
      R"({"stats": 1, "policy": 2, "api": 3, "dns": {"servers": []}, "routing": {}, "x": "rules"})";
  const std::string result = Inject(config);
  EXPECT_EQ(
      result,
      R"({"stats": 1, "policy": 2, "api": 3, "dns": {"servers": ["8.8.8.8","1.1.1.1"]}, "routing": {}, "x": "rules"})");
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=Quad9\r\n"
            "@ WARNING: failed to inject Xray routing rules (stats will be 0)\r\n");
}

// Without "inbounds" there is no api inbound. In an empty array, kApiInbound goes in without its
// trailing comma, so the array stays valid JSON.
TEST_F(XrayConfigRewriteTest, ApiInboundNeedsInboundsAndGoesIntoEmptyOnesValidly) {
  EXPECT_EQ(Inject(R"({"outbounds": []})").find("dokodemo-door"), std::string::npos);
  const std::string result = Inject(R"({"inbounds": [ ]})");
  EXPECT_NE(result.find("\"inbounds\": [" + kApiInbound.substr(0, kApiInbound.size() - 1) + " ]"),
            std::string::npos)
      << result;
  EXPECT_TRUE(IsValidJson(result)) << result;
}

// Session members are taken from each sample's own meta, as a real session would set them, before
// the rewrite.
TEST_F(XrayConfigRewriteTest, EverySampleStaysValidJson) {
  for (const char* name :
       {"vless_reality.json", "vmess_ws.json", "trojan_servers.json", "shadowsocks_plain.json",
        "wireguard.json", "stats_api_ready.json", "empty_object.json", "empty_sections.json"}) {
    std::string config = SampleConfig(name);
    ASSERT_TRUE(IsValidJson(config)) << name;
    const ClientMeta meta = ParseClientMeta(config);
    VpnServiceTestPeer::PanelHost(service_) = meta.panelHost;
    VpnServiceTestPeer::DirectDomains(service_) = meta.directDomains;
    VpnServiceTestPeer::BlockedApps(service_) = meta.blockedApps;
    const std::string result = Inject(config);
    EXPECT_TRUE(IsValidJson(result)) << name << "\n" << result;
  }
}

// The four public servers and any repeats are dropped, while order is kept.
TEST(ExtractCustomDnsServersTest, OwnIPv4ServersInOrderWithoutDuplicates) {
  EXPECT_EQ(
      ExtractCustomDnsServers(
          R"({"dns": {"servers": ["9.9.9.9", "8.8.8.8", "9.9.9.9", "1.0.0.1", "8.8.4.4", "1.1.1.1"]}})"),
      (std::vector<std::string>{"9.9.9.9"}));
  // An object's address counts; a URL and a host:port do not, since each needs the dotted quad in
  // quotes by itself.
  EXPECT_EQ(
      ExtractCustomDnsServers(
          R"({"dns": {"servers": [{"address": "10.0.0.53"}, "https://1.2.3.4/dns", "5.6.7.8:53", "77.88.8.8"]}})"),
      (std::vector<std::string>{"10.0.0.53", "77.88.8.8"}));
  // A servers array outside the dns object does not count.
  EXPECT_TRUE(ExtractCustomDnsServers(R"({"servers": ["9.9.9.9"], "dns": {}})").empty());
  // "servers" counts at D + 800, not at D + 801.
  const auto at = [](std::size_t distance) {
    // Same layout as in the rewrite tests: 17 bytes of fixed text plus distance - 17 x bytes put
    // "servers" distance bytes after "dns".
    return R"({"dns": {"x": ")" + std::string(distance - 17, 'x') +
           R"(", "servers": ["9.9.9.9"]}})";
  };
  ASSERT_EQ(at(800).find("\"servers\"") - at(800).find("\"dns\""), 800u);
  EXPECT_EQ(ExtractCustomDnsServers(at(800)), (std::vector<std::string>{"9.9.9.9"}));
  EXPECT_TRUE(ExtractCustomDnsServers(at(801)).empty());
}

// err, when given, receives what the call wrote to stderr.
std::string Extract(const std::string& config, std::string* err = nullptr) {
  CerrCapture capture;
  std::string host = VpnService::ExtractServerAddress(config);
  if (err) *err = capture.Text();
  return host;
}

// A bracketed address gives the text inside the brackets, and a single colon not at the start cuts
// the port. A bare IPv6 address, with several colons, or a leading colon is kept whole.
TEST(ExtractServerAddressTest, HostIsCutFromTheCapture) {
  struct Case {
    std::string address;
    std::string host;
  };
  const Case cases[] = {
      {"vpn.example:443", "vpn.example"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"203.0.113.7", "203.0.113.7"},
      {":443", ":443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Extract(R"({"outbounds": [{"settings": {"vnext": [{"address": ")" + c.address +
                      R"("}]}}]})"),
              c.host)
        << c.address;
  }
}

// A loopback capture makes the search fall through to the next pattern, here the "servers" one.
// With no address at all, the result is empty and the first 500 characters are dumped to stderr.
TEST(ExtractServerAddressTest, LoopbackGivesWayToTheNextPattern) {
  std::string err;
  const std::string config = SampleConfig("empty_sections.json");
  EXPECT_EQ(
      Extract(
          R"({"outbounds": [{"address": "127.0.0.1"}], "x": {"servers": [{"address": "s.example"}]}})",
          &err),
      "s.example");
  EXPECT_EQ(err, "VPN Service: Extracted server address: s.example\n");
  EXPECT_EQ(Extract(SampleConfig("wireguard.json")), "198.51.100.9");
  EXPECT_EQ(Extract(SampleConfig("trojan_servers.json")), "2001:db8::10");

  EXPECT_EQ(Extract(config, &err), "");
  EXPECT_EQ(err,
            "VPN Service: Could not extract server address. Dumping first 500 chars of config:\n" +
                config.substr(0, 500) + "\n");
}

// Each pattern reaches exactly its distance: the address (or endpoint) that
// many bytes after the end of the pattern's anchor is found, one byte
// further it is not.
TEST(ExtractServerAddressTest, EachPatternReachesExactlyItsDistance) {
  struct Case {
    std::string anchor;
    std::size_t reach;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {R"("outbounds")", 2000, R"("address": "o.example")", "o.example"},
      {R"("protocol": "trojan")", 1000, R"("address": "p.example")", "p.example"},
      {R"("vnext")", 1000, R"("address": "v.example")", "v.example"},
      {R"("servers")", 1000, R"("address": "s.example")", "s.example"},
      {R"("protocol": "wireguard")", 2000, R"("endpoint": "w.example:51820")", "w.example"},
  };
  CerrCapture quiet;
  for (const Case& c : cases) {
    // gap spaces lie between the anchor's end and the target's start.
    const auto at = [&c](std::size_t gap) { return c.anchor + std::string(gap, ' ') + c.target; };
    EXPECT_EQ(VpnService::ExtractServerAddress(at(c.reach)), c.host) << c.anchor;
    EXPECT_EQ(VpnService::ExtractServerAddress(at(c.reach + 1)), "") << c.anchor;
  }
}

// The documented procedure written with std::regex, for texts short enough
// that std::regex, which recurses per character, runs in a small stack; the
// patterns' reach is pinned above.
std::string ReferenceServerAddress(const std::string& text) {
  // Patterns in priority order; the first one whose host is not loopback wins.
  static const std::regex patterns[] = {
      std::regex(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(
          R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re"),
  };
  for (const std::regex& pattern : patterns) {
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) continue;
    const std::string capture = m[1].str();
    std::string host = capture;
    const std::size_t close = capture.find(']');
    const std::size_t colon = capture.find(':');
    // For example, "[2001:db8::5]:8443" has ] at index 12, so the host is the 11 bytes after the
    // bracket. "1:2:3" has its first colon not equal to its last, so it is kept whole.
    if (capture.size() > 2 && capture[0] == '[' && close != std::string::npos) {
      host = capture.substr(1, close - 1);
    } else if (colon != std::string::npos && colon != 0 && capture.rfind(':') == colon) {
      host = capture.substr(0, colon);
    }
    // Loopback hosts move on to the next pattern instead of ending the search.
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") continue;
    return host;
  }
  return "";
}

// Takes the first "dns", the first "servers" starting at most 800 bytes after it, then the first [
// after that and the first ] after that. It keeps the quoted dotted quads inside, without the four
// public servers or repeats.
std::vector<std::string> ReferenceCustomDns(const std::string& text) {
  const std::size_t d = text.find("\"dns\"");
  if (d == std::string::npos) return {};
  const std::size_t s = text.find("\"servers\"", d);
  // s equal to d + 800 is still accepted; only s > d + 800 gives up.
  if (s == std::string::npos || s > d + 800) return {};
  const std::size_t b = text.find('[', s);
  if (b == std::string::npos) return {};
  const std::size_t e = text.find(']', b);
  if (e == std::string::npos) return {};
  const std::string list = text.substr(b, e - b);
  static const std::regex quotedIPv4(R"re("(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quotedIPv4);
       it != std::sregex_iterator(); ++it) {
    const std::string ip = (*it)[1].str();
    if (ip == "8.8.8.8" || ip == "1.1.1.1" || ip == "8.8.4.4" || ip == "1.0.0.1") continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

TEST(ExtractServerAddressTest, MatchesTheExpressionsOnRandomTexts) {
  const std::vector<std::string> tokens = {"\"outbounds\"",
                                           "\"protocol\": \"vless\"",
                                           "\"protocol\":\"trojan\"",
                                           "\"protocol\": \"wireguard\"",
                                           "\"vnext\"",
                                           "\"servers\"",
                                           "\"dns\"",
                                           "\"address\": \"a.example:443\"",
                                           "\"address\":\"127.0.0.1\"",
                                           "\"address\": \"localhost\"",
                                           "\"address\": \"[::1]:1\"",
                                           "\"address\": \"[2001:db8::5]:8443\"",
                                           "\"address\": \"1:2:3\"",
                                           "\"address\": \"[]x\"",
                                           "\"address\": [\"9.9.9.9\"]",
                                           "\"endpoint\": \"e.example:51820\"",
                                           "\"9.9.9.9\"",
                                           "\"10.1.1.1\"",
                                           "\"8.8.8.8\"",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           " ",
                                           "\n",
                                           ":",
                                           "\""};
  std::mt19937 random(31);
  CerrCapture quiet;
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    // Between 0 and 13 tokens, so empty texts are included.
    const std::size_t count = random() % 14;
    for (std::size_t t = 0; t < count; ++t) text += tokens[random() % tokens.size()];
    // Both extractors are checked against their reference versions on the same text.
    ASSERT_EQ(VpnService::ExtractServerAddress(text), ReferenceServerAddress(text)) << text;
    ASSERT_EQ(ExtractCustomDnsServers(text), ReferenceCustomDns(text)) << text;
  }
}

}  // namespace
