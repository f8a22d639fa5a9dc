// Proxy-only mode's configuration preparation and the values read back out
// of a configuration, with real sockets holding ports on 127.0.0.1.
#include "facade/proxy_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/winsock.h"
#include "tests/support/test_machine.h"

using namespace norvane;

namespace {

using nlohmann::json;

// A port bound on 127.0.0.1 for as long as the object lives.
class HeldPort {
 public:
  // The default port of 0 lets the system pick a free port, which getsockname then reads back. The
  // socket is bound but never listens.
  explicit HeldPort(std::uint16_t port = 0) {
    platform::WsaData data;
    started_ = platform::WSAStartup(platform::kWinsockVersion22, &data) == 0;
    socket_ = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    platform::SockaddrIn address;
    address.sin_port = platform::PortInNetworkOrder(port);
    platform::inet_pton(platform::kAfInet, "127.0.0.1", &address.sin_addr);
    if (platform::bind(socket_, reinterpret_cast<platform::Sockaddr*>(&address), sizeof address) ==
        0) {
      int length = sizeof address;
      platform::getsockname(socket_, reinterpret_cast<platform::Sockaddr*>(&address), &length);
      // port_ stays 0 when bind fails, which the tests check before relying on the port.
      port_ = platform::PortFromNetworkOrder(address.sin_port);
    }
  }
  ~HeldPort() {
    platform::closesocket(socket_);
    // WSACleanup runs only when WSAStartup succeeded, keeping the two calls paired.
    if (started_) platform::WSACleanup();
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when the port could not be bound.
  std::uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  bool started_ = false;
  platform::Socket socket_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
};

// A configuration with an API of its own, so that nothing but the ports is
// edited.
std::string WithOwnApi(const std::string& inbounds, const std::string& outbounds,
                       const std::string& apiListen = "127.0.0.1:1") {
  // Because stats, policy and api are all present, preparation has nothing to insert and may only
  // move ports.
  return R"({"stats": {}, "policy": {}, "api": {"tag": "api", "listen": ")" + apiListen +
         R"("}, "inbounds": [)" + inbounds + R"(], "outbounds": [)" + outbounds + "]}";
}

std::string Inbound(const std::string& port) {
  // The same port goes in the listening port and in the settings port, so a test can see that only
  // the listening one is moved.
  return R"({"tag": "in_proxy", "protocol": "socks", "listen": "127.0.0.1", "port": )" + port +
         R"(, "settings": {"address": "127.0.0.1", "port": )" + port + "}}";
}

std::string Outbound(const std::string& port) {
  // An outbound's vnext port is a remote server's port, which preparation must leave as written
  // even when it is busy locally.
  return R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         port + "}]}}";
}

int InboundPort(const std::string& text, std::size_t index = 0) {
  return json::parse(text)["inbounds"][index]["port"].get<int>();
}

TEST(ProxyConfigTest, BalanceCheckCountsBracketsOutsideStringsAndEscapes) {
  const struct {
    const char* text;
    bool balanced;
  } cases[] = {
      {"", true},      {"{", false},
      {"}{", false},   {R"({"a": "}"})", true},
      {"{\\}", false}, {R"({"a": [1, {"b": "]"}]})", true},
      {"[{]}", true},  {R"({"unterminated})", false},
  };
  // The expectations show that braces inside strings and an escaped brace do not count. "}{" fails
  // although its counts match, while "[{]}" passes although its pairs cross.
  for (const auto& c : cases) EXPECT_EQ(IsBalancedJson(c.text), c.balanced) << c.text;
}

TEST(ProxyConfigTest, MovesBusyListeningPortsAndLeavesOutboundPortsAsWritten) {
  HeldPort busyInbound;
  HeldPort busyServer;
  HeldPort busyApi;
  ASSERT_NE(busyInbound.port(), 0);
  const std::string config =
      WithOwnApi(Inbound(busyInbound.text()) + ", " + Inbound("0") + ", " + Inbound("70000"),
                 Outbound(busyServer.text()), "127.0.0.1:" + busyApi.text());
  // The lease keeps the ports chosen by this preparation, so no other preparation in the process
  // hands them out.
  PortLease lease;
  const PreparedConfig prepared = PrepareConfigText(config, &lease);
  ASSERT_TRUE(prepared.changed);
  const json result = json::parse(prepared.text);
  const int moved = result["inbounds"][0]["port"].get<int>();
  EXPECT_NE(moved, busyInbound.port());
  EXPECT_GT(moved, 0);
  // The forwarding target inside the inbound's settings is no listening port.
  EXPECT_EQ(result["inbounds"][0]["settings"]["port"].get<int>(), busyInbound.port());
  EXPECT_EQ(result["inbounds"][1]["port"].get<int>(), 0);
  EXPECT_EQ(result["inbounds"][2]["port"].get<int>(), 70000);
  EXPECT_EQ(result["outbounds"][0]["settings"]["vnext"][0]["port"].get<int>(), busyServer.port());
  const std::string listen = result["api"]["listen"].get<std::string>();
  // The API listen address was busy too, so it moves to another port on 127.0.0.1.
  // insertedApiServer stays empty because the configuration has its own API.
  EXPECT_NE(listen, "127.0.0.1:" + busyApi.text());
  EXPECT_EQ(listen.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(prepared.insertedApiServer);
  // The moved ports are held against every other preparation of the process.
  EXPECT_FALSE(PortLease().TakeIfFree(static_cast<std::uint16_t>(moved)));
}

TEST(ProxyConfigTest, PortsHeldByOnePreparationAreMovedByTheNext) {
  const std::uint16_t free = GetFreeLocalPort();
  ASSERT_NE(free, 0);
  const std::string config = R"({"inbounds": [)" + Inbound(std::to_string(free)) + "]}";
  PortLease first;
  PortLease second;
  const PreparedConfig a = PrepareConfigText(config, &first);
  // The second lease sees the port held by the first and moves the inbound. Each preparation also
  // inserts its own API server on a distinct address.
  const PreparedConfig b = PrepareConfigText(config, &second);
  EXPECT_EQ(InboundPort(a.text), free);
  EXPECT_NE(InboundPort(b.text), free);
  ASSERT_TRUE(a.insertedApiServer && b.insertedApiServer);
  EXPECT_NE(*a.insertedApiServer, *b.insertedApiServer);
  first.Release();
  PortLease third;
  // Releasing the first lease frees the port for the next preparation.
  EXPECT_EQ(InboundPort(PrepareConfigText(config, &third).text), free);
}

TEST(ProxyConfigTest, PortNumberBeyondA32BitIntegerChangesNothing) {
  for (const std::string& config :
       {WithOwnApi(Inbound("12345678901"), ""), WithOwnApi("", Outbound("12345678901")),
        WithOwnApi("", "", "127.0.0.1:12345678901")}) {
    PortLease lease;
    const PreparedConfig prepared = PrepareConfigText(config, &lease);
    EXPECT_TRUE(prepared.portOutOfRange) << config;
    EXPECT_FALSE(prepared.changed);
    // An out-of-range port is reported, and the text comes back byte for byte, with no partial
    // edits.
    EXPECT_EQ(prepared.text, config);
  }
}

TEST(ProxyConfigTest, BareConfigurationGetsApiPolicyAndStatsAheadOfItsMembers) {
  // Holding the default API port, when it can be bound, forces the inserted API to another port.
  HeldPort defaultApi(kDefaultApiPort);
  PortLease lease;
  const PreparedConfig prepared = PrepareConfigText(R"({"outbounds": []})", &lease);
  ASSERT_TRUE(prepared.insertedApiServer);
  const std::string& api = *prepared.insertedApiServer;
  // The inserted members go right after the opening brace, ahead of the original members. No
  // newline is added before "outbounds", which is why the text ends with "},\"outbounds\"".
  const std::string expected =
      "{\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"" + api +
      "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  },"
      "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
      "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
      "      \"statsOutboundDownlink\": true\n    }\n  },\n  \"stats\": {},\"outbounds\": []}";
  EXPECT_EQ(prepared.text, expected);
  // 10085 is taken: the API listens on another port, which is held.
  if (defaultApi.port() == kDefaultApiPort) {
    EXPECT_NE(api, "127.0.0.1:10085");
  }
  EXPECT_FALSE(
      PortLease().TakeIfFree(static_cast<std::uint16_t>(std::stoi(api.substr(api.find(':') + 1)))));
}

TEST(ProxyConfigTest, ApiFollowsTheLogObjectWhereverItStands) {
  // The log object holds braces inside strings and escaped quotes, so inserting after it needs a
  // walk that respects strings.
  const std::string log = R"("log": {"access": "C:\\logs\\{a}.txt", "note": "say \"}\" {"})";
  for (const std::string& config :
       {"{" + log + R"(, "inbounds": []})", R"({"inbounds": [], )" + log + R"(, "outbounds": []})",
        R"({"inbounds": [], )" + log + "}", "{ " + log + "\r\n}"}) {
    PortLease lease;
    const PreparedConfig prepared = PrepareConfigText(config, &lease);
    ASSERT_TRUE(json::accept(prepared.text)) << prepared.text;
    const std::size_t logAt = prepared.text.find("\"log\"");
    const std::size_t apiAt = prepared.text.find("\"api\"");
    EXPECT_LT(logAt, apiAt) << prepared.text;
    EXPECT_EQ(json::parse(prepared.text)["api"]["tag"], "api");
  }
}

TEST(ProxyConfigTest, CompleteConfigurationWithFreePortsIsLeftAlone) {
  std::uint16_t inbound = 0;
  std::uint16_t api = 0;
  {
    // Both ports are released at the end of the block, so the configuration names ports that are
    // expected to be free when it is prepared.
    const HeldPort first;
    const HeldPort second;
    inbound = first.port();
    api = second.port();
  }
  const std::string config =
      WithOwnApi(Inbound(std::to_string(inbound)), "", "127.0.0.1:" + std::to_string(api));
  PortLease lease;
  const PreparedConfig prepared = PrepareConfigText(config, &lease);
  // With nothing to insert and no busy port, the text is left untouched.
  EXPECT_FALSE(prepared.changed);
  EXPECT_EQ(prepared.text, config);
}

TEST(ProxyConfigTest, ApiAddressIsReadFromListenOrAddressAndPort) {
  const struct {
    const char* text;
    const char* address;
  } cases[] = {
      {R"({"api": {"listen": "127.0.0.1:10085"}})", "127.0.0.1:10085"},
      {R"({"API" : {"tag": "api", "listen": "0.0.0.0:9"}})", "0.0.0.0:9"},
      {R"({"api": {"address": "127.0.0.1", "port": 10085}})", "127.0.0.1:10085"},
      {R"({"api": {"port": 9000}})", "127.0.0.1:9000"},
      {R"({"api": {"address": "10.0.0.1"}})", "10.0.0.1"},
      {R"({"api": {"address": "[::1]:5", "port": 6}})", "[::1]:5"},
      {R"({"api": {"tag": "api"}})", nullptr},
      {R"({"api": "none", "other": {"listen": "x"}})", nullptr},
      {R"({"inbounds": []})", nullptr},
      // The older form: the API is served on the dokodemo-door inbound that
      // carries its tag.
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 10999,
          "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}}]})",
       "127.0.0.1:10999"},
      {R"({"api": {"tag": "stats"}, "inbounds": [{"tag": "api", "port": 1,
          "protocol": "dokodemo-door"}, {"listen": "127.0.0.2", "tag": "stats",
          "protocol": "dokodemo-door", "port": 2}]})",
       "127.0.0.2:2"},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 3, "protocol": "socks"}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> found = DetectApiAddressInText(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(found) << c.text;
    } else {
      // value_or("-") shows a missing result as "-" in the failure message instead of throwing.
      EXPECT_EQ(found.value_or("-"), c.address) << c.text;
    }
  }
}

// The core reads "//" and "/* */" comments, and a configuration pasted with
// them still has its busy ports moved: the walk reads past them, and braces
// or quotes inside them count for nothing.
TEST(ProxyConfigTest, CommentsDoNotStopTheWalkOverTheMembers) {
  HeldPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::string config =
      "{\"stats\": {}, \"policy\": {}, \"api\": {\"tag\": \"api\"},\n"
      "  // the user's inbounds } \"\n"
      "  \"inbounds\" /* one { */ : [ /* first */ {\"tag\": \"in_proxy\",\n"
      "    \"port\": " +
      busy.text() +
      " // the SOCKS port\n"
      "  }]}";
  PortLease lease;
  const PreparedConfig prepared = PrepareConfigText(config, &lease);
  ASSERT_TRUE(prepared.changed) << prepared.text;
  // The busy port no longer follows its key, so the walk reached the inbound past the comments
  // holding a stray brace, a quote and a colon.
  EXPECT_EQ(prepared.text.find("\"port\": " + busy.text()), std::string::npos) << prepared.text;
  // The tag is read past both comment styles.
  EXPECT_EQ(DetectApiTag("{/* x */ \"api\": {// y\n \"tag\": \"stats\"}}"), "stats");
}

TEST(ProxyConfigTest, SocksPortFollowsTheFirstAnchorThatHasABarePort) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"outbounds": []})", 10807},
      {R"({"inbounds": [{"tag": "in_proxy", "port": "1080"}, {"port": 2080}]})", 2080},
      {R"({"inbounds": [{"port": 3000, "tag": "in_proxy"}, {"port": 3001}]})", 3001},
      {R"({"inbounds": [{"port": 3000, "tag": "in_proxy"}], "x": {"protocol": "socks"}})", 3000},
      {R"({"inbounds": [{"protocol": "http", "port": 8080}, {"protocol": "socks", "port": 1081}]})",
       1081},
      {R"({"inbounds": [{"port": 70000}]})", static_cast<std::uint16_t>(70000)},
      {R"({"inbounds": [{"port": 12345678901}]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectSocksPort(c.text), c.port) << c.text;
}

// The system proxy names a SOCKS inbound of the configuration or nothing:
// the detected port where a SOCKS inbound listens on it, else the inbound a
// user means, never an HTTP inbound, a server's port or a default.
TEST(ProxyConfigTest, TheSystemProxyTakesOnlyASocksInboundsPort) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> preferred;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"outbounds": [{"settings": {"port": 443}}]})", 10807, std::nullopt},
      {R"({"inbounds": [], "outbounds": [{"port": 443}]})", 443, std::nullopt},
      {R"({"inbounds": [{"tag": "in_proxy", "protocol": "http", "port": 8080}]})", 8080,
       std::nullopt},
      {R"({"inbounds": [{"port": 1080, "protocol": "socks"}], "outbounds": [{"port": 443}]})", 443,
       1080},
      {R"({"inbounds": [{"protocol": "socks", "port": 1}, {"protocol": "socks", "port": 2,
          "tag": "in_proxy"}]})",
       std::nullopt, 2},
      {R"({"inbounds": [{"protocol": "socks", "port": 1}, {"protocol": "socks", "port": 2}]})", 2,
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(SocksInboundPort(c.text, c.preferred), c.port) << c.text;
}

// Each test works on one file path on a simulated machine.
class ProxyConfigFileTest : public ::testing::Test {
 protected:
  std::wstring Path() const { return kPath; }
  norvane::test::TestMachine machine_;
  static constexpr wchar_t kPath[] = L"C:\\ProgramData\\prepared.json";
};

TEST_F(ProxyConfigFileTest, RewritesAChangedFileWithBareLineFeedsAndLeavesACompleteOne) {
  const std::string complete =
      "{\r\n\"stats\": {}, \"policy\": {},\r\n\"api\": {\"listen\": \"127.0.0.1:1\"}}";
  machine_.WriteFile(Path(), complete);
  PortLease lease;
  EXPECT_EQ(PrepareConfigFile(Path(), &lease).outcome, PrepareOutcome::kPrepared);
  // A configuration needing no change is kept byte for byte, CRLFs included.
  EXPECT_EQ(machine_.ReadFile(Path()), complete);

  machine_.WriteFile(Path(), "{\r\n\"outbounds\": []\r\n}");
  const PreparedFile prepared = PrepareConfigFile(Path(), &lease);
  EXPECT_EQ(prepared.outcome, PrepareOutcome::kPrepared);
  ASSERT_TRUE(prepared.insertedApiServer);
  const std::string written = machine_.ReadFile(Path());
  // A changed configuration is rewritten with LF line ends only, and reading the file back yields
  // the inserted API address.
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_EQ(DetectApiAddress(Path()), prepared.insertedApiServer);
}

TEST_F(ProxyConfigFileTest, MissingFileAndPortOutOfRangeAreReported) {
  machine_.Remove(Path());
  PortLease lease;
  // A missing file is reported as a file failure, and no API address is read from it.
  EXPECT_EQ(PrepareConfigFile(Path(), &lease).outcome, PrepareOutcome::kFileFailed);
  EXPECT_FALSE(DetectApiAddress(Path()));
  const std::string config = R"({"inbounds": [{"port": 99999999999}]})";
  machine_.WriteFile(Path(), config);
  EXPECT_EQ(PrepareConfigFile(Path(), &lease).outcome, PrepareOutcome::kPortOutOfRange);
  // An out-of-range port gets its own outcome, and the file is left as it was.
  EXPECT_EQ(machine_.ReadFile(Path()), config);
}

}  // namespace
