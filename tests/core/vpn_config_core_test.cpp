// The VPN-mode rewritten configuration run by a real core: it passes the
// core's configuration test, and it routes as its rules say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/config/client_meta.h"
#include "engine/vpn_service.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/proxy_core.h"
#include "tests/support/test_machine.h"

namespace norvane::test {
namespace {

// Replaces every occurrence of from, left to right. The search resumes just past the inserted
// text, so a replacement is never matched again: replacing "a" with "aa" in "a" gives "aa" and
// then stops.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Counts the matches of part, stepping one character past each match's start, so overlapping
// matches all count: "aa" occurs twice in "aaa". SetUp uses it to make sure the API port's text
// occurs exactly once before Replaced rewrites it.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What VpnService::Start and the connect worker do with the text before xray
// sees it: take out the client meta into the session, then rewrite.
std::string RewriteForVpn(VpnService& service, std::string config) {
  ClientMeta meta = ParseClientMeta(config);
  VpnServiceTestPeer::PanelHost(service) = meta.panelHost;
  VpnServiceTestPeer::DirectDomains(service) = meta.directDomains;
  VpnServiceTestPeer::BlockedApps(service) = meta.blockedApps;
  return service.InjectXrayConfig(config);
}

// Runs the adapter's configuration test on the file at configPath. XRAY_LOCATION_ASSET points the
// core at the folder holding the geoip.dat and geosite.dat that the samples' "geoip:" and
// "geosite:" rules need.
ProgramResult TestWithCore(const std::string& configPath, const std::string& assets) {
  return RunProgram({XrayAdapterPath().string(), "run", "-test", "-config", configPath},
                    {{"XRAY_LOCATION_ASSET", assets}});
}

// Proxy outbounds, each tagged "proxy", for the samples of UserConfigs. Those samples reach the
// core only through TestWithCore's configuration test.
constexpr char kVmessProxy[] = R"({
      "tag": "proxy", "protocol": "vmess",
      "settings": {"vnext": [{"address": "127.0.0.3", "port": 10443,
        "users": [{"id": "6f1a1f2e-3c4d-4b5a-8e9f-0a1b2c3d4e5f", "alterId": 0}]}]}
    })";
constexpr char kShadowsocksProxy[] = R"({
      "tag": "proxy", "protocol": "shadowsocks",
      "settings": {"servers": [{"address": "proxy.example.test", "port": 8388,
        "method": "aes-128-gcm", "password": "secret"}]}
    })";
constexpr char kSocksProxy[] = R"({
      "tag": "proxy", "protocol": "socks",
      "settings": {"servers": [{"address": "127.0.0.3", "port": 1080}]}
    })";
constexpr char kDirect[] = R"({"tag": "direct", "protocol": "freedom"})";
constexpr char kSocksInbound[] = R"({
      "tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
      "settings": {"auth": "noauth", "udp": true}
    })";

// Builds the "outbounds" member with the given proxy first and the freedom outbound tagged
// "direct" second; "direct" is the tag the samples' routing rules name.
std::string Outbounds(const char* proxy) {
  return std::string(R"("outbounds": [)") + proxy + ", " + kDirect + "]";
}

// One sample: what labels it in the SCOPED_TRACE of a failure, and text is the JSON as the user
// gives it.
struct UserConfig {
  const char* what;
  std::string text;
};

// Configurations as users bring them, each valid for the core as it stands.
std::vector<UserConfig> UserConfigs() {
  const std::string inbounds = std::string(R"("inbounds": [)") + kSocksInbound + "]";
  // The samples differ in what the rewrite must merge with: bare outbounds only; user dns, routing
  // rules and client meta with a direct domain given both as an address and as a name; the user's
  // own stats, policy, api and API inbound on port 10085; routing whose rules are empty, missing,
  // or whose object is empty; and keys the core passes over.
  return {
      {"vmess, nothing else", "{\n  " + inbounds + ",\n  " + Outbounds(kVmessProxy) + "\n}"},
      {"shadowsocks by name, with routing, dns and client meta",
       R"({
  "log": {"loglevel": "warning"},
  "dns": {"servers": ["9.9.9.9", {"address": "1.0.0.1", "port": 53, "domains": ["geosite:test"]},
                      "localhost"]},
  )" + inbounds +
           ",\n  " + Outbounds(kShadowsocksProxy) + R"(,
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "domain": ["geosite:test", "domain:example.org"], "outboundTag": "direct"}
  ]},
  "norvaneMeta": {"panelHost": "panel.test", "directDomains": ["127.0.0.6", "direct.test"],
                  "bypassSubnets": ["192.168.0.0/16"], "shareProxyPorts": [10808]},
  "__norvane_blocked_apps": []
})"},
      {"socks, with its own stats, policy, api and API inbound",
       R"({
  "stats": {},
  "api": {"tag": "api", "services": ["StatsService"]},
  "policy": {"levels": {"0": {"statsUserUplink": true}},
             "system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [
    {"tag": "socks-in", "listen": "[::1]", "port": 10808, "protocol": "socks"},
    {"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1"}}
  ],
  )" + Outbounds(kSocksProxy) +
           R"(,
  "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}
})"},
      {"routing with an empty rules array", "{\n  " + inbounds + ",\n  " + Outbounds(kVmessProxy) +
                                                R"(,
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": []}
})"},
      {"routing as an empty object", "{\n  " + inbounds + ",\n  " + Outbounds(kSocksProxy) + R"(,
  "routing": {}
})"},
      {"routing without rules", "{\n  " + inbounds + ",\n  " + Outbounds(kShadowsocksProxy) + R"(,
  "routing": {"domainStrategy": "IPOnDemand"}
})"},
      {"Xray-only keys the core passes over",
       R"({
  "dns": {"servers": ["8.8.8.8"], "queryStrategy": "UseIPv4"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                "sniffing": {"enabled": true, "destOverride": ["http", "tls"],
                             "routeOnly": true}}],
  )" + Outbounds(kVmessProxy) +
           R"(,
  "norvaneMeta": {"panelHost": "127.0.0.5"}
})"},
  };
}

TEST(VpnConfigCoreTest, RewrittenConfigurationsPassTheCoresConfigurationTest) {
  TestMachine machine;
  ScratchDir dir;
  // The samples name "geoip:private" and "geosite:test", so the configuration test needs both
  // lists in the asset folder.
  ASSERT_TRUE(WriteGeoIpDat(dir.path() / "geoip.dat", {{"PRIVATE", {"10.0.0.0/8"}}}));
  ASSERT_TRUE(WriteGeoSiteDat(dir.path() / "geosite.dat", {{"TEST", {"example.test"}}}));
  for (const UserConfig& user : UserConfigs()) {
    SCOPED_TRACE(user.what);
    std::string original = dir.Write("user.json", user.text).string();
    // Each sample must pass as given first, so that a failure further down belongs to the rewrite
    // and not to the sample.
    ProgramResult asGiven = TestWithCore(original, dir.path().string());
    ASSERT_EQ(asGiven.exitCode, 0) << "the sample itself is not valid:\n" << asGiven.out;

    // A fresh service for each sample, so client meta taken from one sample cannot carry over into
    // the next rewrite.
    VpnService service;
    std::string rewritten = RewriteForVpn(service, user.text);
    // The rewritten text must be well-formed JSON before the core's own test judges it; the
    // failure message prints it whole.
    EXPECT_TRUE(nlohmann::json::accept(rewritten)) << rewritten;
    std::string config = dir.Write("rewritten.json", rewritten).string();
    ProgramResult result = TestWithCore(config, dir.path().string());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err << "\n" << rewritten;
  }
}

// A rewritten configuration run by the core, its "proxy" outbound reaching a
// real proxy server on 127.0.0.3, with destinations on further loopback
// addresses: the server's own host, a panel host and a direct domain given as
// IPv4 literals, a direct domain given by name, and one that is none of them.
class VpnConfigRoutingTest : public ::testing::TestWithParam<ProxyProtocol> {
 protected:
  // Order matters here: UserConfigText reads server_ and socksPort_, so the proxy server and both
  // ports must exist before the rewrite.
  void SetUp() override {
    std::string error;
    server_ = ProxyServer::Start(GetParam(), "127.0.0.3", &error);
    ASSERT_TRUE(server_) << error;
    // Destination servers on the proxy's own address and on three further loopback addresses; At
    // looks them up by address.
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
      std::unique_ptr<HttpServer> destination = HttpServer::Start(address, &error);
      ASSERT_TRUE(destination) << error;
      destinations_.push_back(std::move(destination));
    }
    // Both ports come from FreeLoopbackPort. Zero means no free port was found, and the test stops
    // there.
    socksPort_ = FreeLoopbackPort();
    apiPort_ = FreeLoopbackPort();
    ASSERT_NE(socksPort_, 0);
    ASSERT_NE(apiPort_, 0);

    VpnService service;
    std::string rewritten = RewriteForVpn(service, UserConfigText());
    // The API inbound's fixed port is shared by every core that runs the
    // rewritten text as it is; this test gives its core a port of its own.
    ASSERT_EQ(Occurrences(rewritten, "\"port\": 10086,"), 1u) << rewritten;
    // Swaps the fixed API port for apiPort_, the port the core is then waited on. The match
    // includes the trailing comma, and the assertion above ensures it hits exactly one place.
    rewritten_ =
        Replaced(rewritten, "\"port\": 10086,", "\"port\": " + std::to_string(apiPort_) + ",");

    std::string config = dir_.Write("xray_config.json", rewritten_).string();
    // The core is started without the "run" word, a form the adapter also takes. Both listeners
    // must be up before any request; a timeout prints the core's output and the text it was given.
    core_ = CoreProcess::Start({XrayAdapterPath().string(), "-config", config}, {}, &error);
    ASSERT_TRUE(core_) << error;
    ASSERT_TRUE(core_->WaitForPort("127.0.0.1", socksPort_)) << core_->Output() << rewritten_;
    ASSERT_TRUE(core_->WaitForPort("127.0.0.1", apiPort_)) << core_->Output() << rewritten_;
  }

  // The direct domain "direct.test" resolves through the core's own hosts
  // table, so that no name query leaves the machine.
  std::string UserConfigText() const {
    return R"({
  "log": {"loglevel": "warning"},
  "dns": {"hosts": {"direct.test": "127.0.0.6"}, "servers": ["9.9.9.9"]},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
           std::to_string(socksPort_) + R"(, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": true}}],
  "outbounds": [
    )" + server_->ClientOutbound("proxy") +
           R"(,
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}
  ],
  "norvaneMeta": {"panelHost": "127.0.0.5", "directDomains": ["127.0.0.6", "direct.test"]}
})";
  }

  // Finds the destination server bound to address. An address with no server of its own falls back
  // to the first one, the server on 127.0.0.3.
  const HttpServer& At(const std::string& address) const {
    for (const auto& destination : destinations_) {
      if (destination->address() == address) return *destination;
    }
    return *destinations_.front();
  }

  // Members are destroyed in reverse order, so core_ is torn down before the servers it connects
  // to, and machine_ before dir_.
  ScratchDir dir_;
  TestMachine machine_;
  std::unique_ptr<ProxyServer> server_;
  std::vector<std::unique_ptr<HttpServer>> destinations_;
  int socksPort_ = 0;
  int apiPort_ = 0;
  std::string rewritten_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_P(VpnConfigRoutingTest, SendsServerAndDirectHostsDirectAndTheRestThroughTheProxy) {
  struct Request {
    const char* why;
    std::string host;  // as the SOCKS client names it
    const HttpServer& reached;
    const char* outbound;
  };
  const std::vector<Request> requests = {
      {"neither server nor direct host", "127.0.0.4", At("127.0.0.4"), "proxy"},
      {"the VPN server's host", "127.0.0.3", At("127.0.0.3"), "direct"},
      {"the panel host", "127.0.0.5", At("127.0.0.5"), "direct"},
      {"a direct domain given as an address", "127.0.0.6", At("127.0.0.6"), "direct"},
      {"a direct domain given by name", "direct.test", At("127.0.0.6"), "direct"},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.why);
    std::string body;
    std::string error;
    ASSERT_TRUE(HttpGetViaSocks(socksPort_, request.host, request.reached.port(), &body, &error))
        << error << "\n"
        << core_->Output();
    EXPECT_EQ(body, request.reached.Body());
    // The access log names the destination as the client gave it, host:port, for example
    // "direct.test:" followed by the port. Waiting for its "accepted" line means the outbound is
    // read only after the core has logged this request.
    std::string destination = request.host + ":" + std::to_string(request.reached.port());
    ASSERT_TRUE(core_->WaitForOutput("accepted tcp:" + destination)) << core_->Output();
    EXPECT_EQ(AccessLogOutbound(core_->Output(), destination), request.outbound) << core_->Output();
  }

  // The proxy server must carry the proxied destination and must never see a destination sent
  // direct. This shows the log's "direct" matches where the bytes actually went.
  EXPECT_TRUE(server_->WaitForCarried(At("127.0.0.4").Endpoint())) << server_->Output();
  for (const Request& request : requests) {
    if (std::string(request.outbound) == "direct") {
      EXPECT_FALSE(server_->HasCarried(request.reached.Endpoint())) << request.why << "\n"
                                                                    << server_->Output();
    }
  }
}

// One request through the proxy, waited for at the proxy server, so its bytes are counted before
// the query. Uplink must be above zero, and downlink at least the body's length, because the
// answer came back through "proxy".
TEST_P(VpnConfigRoutingTest, ApiInboundAnswersTheStatisticsQuery) {
  std::string body;
  std::string error;
  ASSERT_TRUE(HttpGetViaSocks(socksPort_, "127.0.0.4", At("127.0.0.4").port(), &body, &error))
      << error;
  ASSERT_TRUE(server_->WaitForCarried(At("127.0.0.4").Endpoint())) << server_->Output();

  ProgramResult result = RunProgram({XrayAdapterPath().string(), "api", "statsquery",
                                     "-server=127.0.0.1:" + std::to_string(apiPort_)});
  ASSERT_EQ(result.exitCode, 0) << result.err << core_->Output();
  // With no callback and exceptions off, parse returns a discarded value on bad input instead of
  // throwing; the assertion turns that into a failure that shows the output.
  nlohmann::json answer = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << result.out;
  // Counters missing from the answer stay at zero, so a missing counter fails the checks below.
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  for (const nlohmann::json& counter : answer.at("stat")) {
    std::int64_t value = counter.value("value", std::int64_t{0});
    if (counter.at("name") == "outbound>>>proxy>>>traffic>>>uplink") uplink = value;
    if (counter.at("name") == "outbound>>>proxy>>>traffic>>>downlink") downlink = value;
  }
  EXPECT_GT(uplink, 0) << result.out;
  EXPECT_GE(downlink, static_cast<std::int64_t>(body.size())) << result.out;
}

// Runs each routing test once per proxy protocol, using the protocol's name as the test name's
// suffix.
INSTANTIATE_TEST_SUITE_P(Protocols, VpnConfigRoutingTest,
                         ::testing::Values(ProxyProtocol::kVmess, ProxyProtocol::kShadowsocks,
                                           ProxyProtocol::kSocks),
                         [](const ::testing::TestParamInfo<ProxyProtocol>& info) {
                           return std::string(ProxyProtocolName(info.param));
                         });

}  // namespace
}  // namespace norvane::test
