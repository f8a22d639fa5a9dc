// Configurations of the largest size a frame can carry, shaped to hurt a
// backtracking or rescanning implementation: every search and edit must
// finish, keep its answer and not grow the text beyond what it inserts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config/client_meta.h"
#include "engine/config/routing_rules.h"
#include "engine/config/xray_config_rewrite.h"
#include "engine/vpn_service.h"
#include "tests/engine/config/config_text_support.h"
#include "tests/engine/config/large_config.h"
#include "tests/engine/config/large_text.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/test_machine.h"

using namespace norvane;

namespace {

using norvane::test::CerrCapture;
using norvane::test::k16MiB;
using norvane::test::Repeat;

// Room for the fixed insertions and the rules built from the session.
constexpr std::size_t kInsertedAtMost = 4096;

// Each test gets a fresh service. quiet_ is constructed last, so it catches what the tests' calls
// write to std::cerr rather than output from the service's construction, and it restores std::cerr
// first on teardown.
class ConfigTextLargeInputTest : public ::testing::Test {
 protected:
  norvane::test::TestMachine machine_;
  VpnService service_;
  CerrCapture quiet_;
};

// Each text holds about 16 MiB of repeated keys, brackets or escapes. Every step must return,
// parsing may only shrink the text, and the rewrite may at most double it, plus the fixed
// insertions and the panel host twice.
TEST_F(ConfigTextLargeInputTest, AdversarialTextsPassTheWholePipeline) {
  const std::vector<std::string> texts = {
      "{" + Repeat("\"__norvane_blocked_apps\"", k16MiB) + "}",
      "{\"__norvane_blocked_apps\": " + std::string(k16MiB, '[') + "}",
      "{\"norvaneMeta\": {\"panelHost\": \"" + std::string(k16MiB, 'p') + "}",
      "{\"norvaneMeta\":" + Repeat("\"bypassSubnets\":[\"directDomains\":[", k16MiB),
      "{\"dns\": {\"servers\": " + Repeat("[{", k16MiB) + "}",
      "{\"inbounds\": [" + Repeat("{\"listen\":\"[::1]\"},", k16MiB) + "{}]}",
      "{\"outbounds\": [" +
          Repeat("\"outbounds\"\"protocol\":\"vless\"\"vnext\"\"servers\"", k16MiB) + "]}",
      "{\"outbounds\": [{\"address\": \"" + std::string(k16MiB, 'a') + "\"}]}",
      Repeat("\"dns\"\"servers\"\"routing\"\"rules\"\"inbounds\"", k16MiB),
      "{\"a\": \"" + Repeat("\\\"{[", k16MiB) + "\"}",
  };
  for (const std::string& original : texts) {
    std::string text = original;
    const ClientMeta meta = ParseClientMeta(text);
    EXPECT_LE(text.size(), original.size());
    // The parsed panel host is handed to the service before rewriting, which is why the bound
    // below counts its length.
    VpnServiceTestPeer::PanelHost(service_) = meta.panelHost;
    const std::string rewritten = service_.InjectXrayConfig(text);
    EXPECT_LE(rewritten.size(), text.size() * 2 + kInsertedAtMost + meta.panelHost.size() * 2);
    // Its result is not checked; the call only has to finish on the rewritten text.
    VpnService::ExtractServerAddress(rewritten);
  }
}

TEST_F(ConfigTextLargeInputTest, LoopbackListenersAllChange) {
  // About 883,000 loopback listeners at 19 bytes each; every one must be rewritten, and the result
  // must still parse.
  const std::string text = "{\"inbounds\": [" + Repeat("{\"listen\":\"[::1]\"},", k16MiB) + "{}]}";
  const std::string rewritten = service_.InjectXrayConfig(text);
  EXPECT_EQ(rewritten.find("[::1]"), std::string::npos);
  EXPECT_TRUE(norvane::test::IsValidJson(rewritten));
}

TEST_F(ConfigTextLargeInputTest, ServerFoundAfterAHugeGapOfHeads) {
  // The endpoint sits after about 760,000 vless outbounds without an address, and its port is cut
  // off in the answer.
  const std::string text = "{\"outbounds\": [" + Repeat("{\"protocol\": \"vless\"},", k16MiB) +
                           "{\"protocol\": \"wireguard\", \"endpoint\": \"wg.example:51820\"}]}";
  EXPECT_EQ(VpnService::ExtractServerAddress(text), "wg.example");
}

TEST_F(ConfigTextLargeInputTest, LargeMetaListsAndRoutingComplete) {
  std::vector<std::string> hosts(1u << 16, "h.example");
  std::string config = "{\"routing\": {\"rules\": " + std::string(k16MiB, ' ') + "[]}}";
  // 65,536 host rules go into a rules array that starts after 16 MiB of spaces.
  ASSERT_TRUE(InjectRoutingRules(config, "203.0.113.7", hosts, {"a.exe"}));
  EXPECT_TRUE(norvane::test::IsValidJson(config));

  std::string meta = "{\"norvaneMeta\": {\"directDomains\": [" + Repeat("\"d.example\",", k16MiB) +
                     "\"e.example\"], \"shareProxyPorts\": [" + Repeat("1,", 1u << 20) + "2]}}";
  const ClientMeta parsed = ParseClientMeta(meta);
  // About 1.4 million domain entries and half a million ports parse to lists ending in their last
  // entry. The meta object, as the only member, leaves just the braces.
  EXPECT_EQ(parsed.directDomains.back(), "e.example");
  EXPECT_EQ(parsed.shareProxyPorts.back(), 2);
  EXPECT_EQ(meta, "{}");
  // Repeated servers collapse to one entry each, in the order first seen.
  EXPECT_EQ(ExtractCustomDnsServers("{\"dns\": {\"servers\": [" + Repeat("\"9.9.9.9\",", k16MiB) +
                                    "\"9.9.9.8\"]}}"),
            (std::vector<std::string>{"9.9.9.9", "9.9.9.8"}));
}

TEST_F(ConfigTextLargeInputTest, OrdinaryLargeConfigurationStaysValid) {
  std::string config = norvane::test::LargeConfig(k16MiB);
  const ClientMeta meta = ParseClientMeta(config);
  // LargeConfig puts the panel host and two blocked apps into its client meta.
  EXPECT_EQ(meta.panelHost, "panel.norvane.example");
  EXPECT_EQ(meta.blockedApps.size(), 2u);
  VpnServiceTestPeer::PanelHost(service_) = meta.panelHost;
  VpnServiceTestPeer::BlockedApps(service_) = meta.blockedApps;
  const std::string rewritten = service_.InjectXrayConfig(config);
  EXPECT_TRUE(norvane::test::IsValidJson(rewritten));
  // config was stripped by the parse above, and the first proxy outbound's address is still found
  // in it.
  EXPECT_EQ(VpnService::ExtractServerAddress(config), "vpn.example.net");
}

}  // namespace
