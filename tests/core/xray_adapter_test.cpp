// The `xray` adapter: Xray's command line over v2ray, checked against a real
// v2ray.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/proxy_core.h"
#include "tests/support/test_machine.h"

namespace norvane::test {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the adapter with the given arguments after its own path, adding the given environment
// variables.
ProgramResult RunXray(const std::vector<std::string>& arguments,
                      const Environment& environment = {}) {
  std::vector<std::string> argv = {XrayAdapterPath().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, environment);
}

// The text up to its first newline, or all of it when there is no newline.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A core with a SOCKS inbound, the statistics API and two freedom outbounds,
// "proxy" (where traffic goes) and "direct" (never used, so its counters stay
// at zero).
std::string StatsCoreConfig(int socksPort, int apiPort) {
  // The routing rule sends the API inbound's traffic to the "api" tag, which is how queries reach
  // the statistics service; the policy turns on per-outbound byte counters.
  return R"({
  "log": {"loglevel": "warning"},
  "stats": {},
  "api": {"tag": "api", "services": ["StatsService"]},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(socksPort) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}},
    {"tag": "api", "listen": "127.0.0.1", "port": )" +
         std::to_string(apiPort) + R"(, "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1"}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "freedom"},
    {"tag": "direct", "protocol": "freedom"}
  ],
  "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}
})";
}

// Given only to the configuration test; its port 1080 is fixed rather than taken from
// FreeLoopbackPort.
constexpr char kValidConfig[] = R"({
  "inbounds": [{"listen": "127.0.0.1", "port": 1080, "protocol": "socks"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}]
})";

TEST(XrayAdapterTest, PrintsXrayVersionLines) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string firstLine;
  };
  // Both "version" and "-version" print Xray's banner. It carries 1.8.24 when XRAY_ADAPTER_VERSION
  // is unset, and the variable's value in its place when it is set; the banner's tagline line must
  // follow as well.
  const std::vector<Case> cases = {
      {{"version"}, {}, "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)"},
      {{"-version"},
       {},
       "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)"},
      {{"version"},
       {{"XRAY_ADAPTER_VERSION", "1.8.7"}},
       "Xray 1.8.7 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ProgramResult result = RunXray(c.arguments, c.environment);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(FirstLine(result.out), c.firstLine);
    EXPECT_NE(result.out.find("\nA unified platform for anti-censorship.\n"), std::string::npos);
  }
}

TEST(XrayAdapterTest, ConfigurationTestPassesAValidConfigurationInEveryForm) {
  ScratchDir dir;
  std::string config = dir.Write("config.json", kValidConfig).string();
  // Four spellings the adapter must accept: with and without "run", "-c" for "-config", and
  // "--config=" with the path joined on. form[1] and form[2] label them as "-test -config",
  // "-config <path>", "-test -c" and "-test --config=<path>".
  const std::vector<std::vector<std::string>> forms = {
      {"run", "-test", "-config", config},
      {"-test", "-config", config},
      {"run", "-test", "-c", config},
      {"run", "-test", "--config=" + config},
  };
  for (const std::vector<std::string>& form : forms) {
    SCOPED_TRACE(form[1] + " " + form[2]);
    ProgramResult result = RunXray(form);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Configuration OK."), std::string::npos) << result.out;
    // rfind at position 0 is a prefix test: the first line must begin with the default version's
    // banner.
    EXPECT_EQ(FirstLine(result.out).rfind("Xray 1.8.24 ", 0), 0u) << result.out;
  }
}

TEST(XrayAdapterTest, ConfigurationTestFailsWithXraysExitCode) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file at all
    const char* reported;
  };
  // Four ways a configuration fails: a protocol the core doesn't know, a rule with nothing but an
  // outbound tag, broken JSON, and a file that isn't there. All four must end with the same exit
  // code, 23.
  const std::vector<Case> cases = {
      {"unknown protocol", R"({"inbounds": [{"port": 1080, "protocol": "nosuch"}]})",
       "unknown config id: nosuch"},
      {"rule without a condition",
       R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}],
           "routing": {"rules": [{"type": "field", "outboundTag": "direct"}]}})",
       "no effective fields"},
      {"JSON syntax error", R"({"inbounds": [)", "Failed to start:"},
      {"missing file", nullptr, "no such file or directory"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // missing.json is never written, so it is the path only in the nullptr case; the other cases
    // overwrite config.json in turn.
    std::filesystem::path config = dir.path() / "missing.json";
    if (c.text) config = dir.Write("config.json", c.text);
    ProgramResult result = RunXray({"run", "-test", "-config", config.string()});
    EXPECT_EQ(result.exitCode, 23) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.reported), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(result.out.find("Configuration OK."), std::string::npos);
    // No "goroutine" in either stream: a failure must be reported as a message, not as a Go
    // runtime trace.
    EXPECT_EQ((result.out + result.err).find("goroutine"), std::string::npos) << result.err;
  }
}

TEST(XrayAdapterTest, RunBecomesTheCoreItself) {
  for (const char* flag : {"-config", "-c"}) {
    SCOPED_TRACE(flag);
    ScratchDir dir;
    int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    std::string config = dir.Write("config.json", R"({
      "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                                      std::to_string(port) +
                                                      R"(, "protocol": "socks"}],
      "outbounds": [{"tag": "proxy", "protocol": "freedom"}]})")
                             .string();
    std::string error;
    auto core = CoreProcess::Start({XrayAdapterPath().string(), "run", flag, config}, {}, &error);
    ASSERT_TRUE(core) << error;
    ASSERT_TRUE(core->WaitForPort("127.0.0.1", port)) << core->Output();
    // /proc/<pid>/exe of the started process is the v2ray binary. The adapter's own process
    // becomes v2ray instead of starting it as a child, so the pid CoreProcess holds is the core's.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(core->pid()) + "/exe"),
              "/usr/bin/v2ray");
    // Stop acts on that pid, so afterwards no core may be left running.
    core->Stop();
    EXPECT_FALSE(core->IsRunning());
  }
}

TEST(XrayAdapterTest, FindsDataFilesWhereXrayLooksForThem) {
  ScratchDir dir;
  std::filesystem::path assets = dir.path() / "assets";
  std::filesystem::create_directories(assets);
  ASSERT_TRUE(WriteGeoIpDat(assets / "geoip.dat", {{"PRIVATE", {"127.0.0.0/8", "10.0.0.0/8"}}}));
  ASSERT_TRUE(WriteGeoSiteDat(assets / "geosite.dat", {{"TEST", {"example.test"}}}));
  std::string config = dir.Write("config.json", R"({
    "inbounds": [{"listen": "127.0.0.1", "port": 1080, "protocol": "socks"}],
    "outbounds": [{"tag": "proxy", "protocol": "freedom"},
                  {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:test"], "outboundTag": "direct"}]}})")
                           .string();
  std::vector<std::string> test = {"run", "-test", "-config", config};

  // Three cases in turn: with no assets anywhere the test fails with 23; XRAY_LOCATION_ASSET
  // naming the folder passes; and an adapter installed into the asset folder as xray.exe passes
  // with no variable, finding the files beside itself.
  ProgramResult noAssets = RunXray(test);
  EXPECT_EQ(noAssets.exitCode, 23) << noAssets.out;

  ProgramResult byVariable = RunXray(test, {{"XRAY_LOCATION_ASSET", assets.string()}});
  EXPECT_EQ(byVariable.exitCode, 0) << byVariable.out << byVariable.err;

  std::string error;
  std::filesystem::path installed = assets / "xray.exe";
  ASSERT_TRUE(InstallXrayAdapter(installed, &error)) << error;
  ProgramResult besideExecutable =
      RunProgram({installed.string(), "run", "-test", "-config", config});
  EXPECT_EQ(besideExecutable.exitCode, 0) << besideExecutable.out << besideExecutable.err;
}

// On the simulated host the engine hands xray Windows paths, spelt in any
// letter case.
TEST(XrayAdapterTest, TakesWindowsPathsOfTheSimulatedMachine) {
  TestMachine machine;
  std::string error;
  // HostPath maps a Windows path of the simulated machine to the host file behind it.
  std::filesystem::path xray = machine.HostPath(L"C:\\Program Files\\Norvane\\xray\\xray.exe");
  ASSERT_TRUE(InstallXrayAdapter(xray, &error)) << error;
  std::filesystem::path assets = machine.HostPath(L"C:\\ProgramData\\Norvane\\Assets");
  std::filesystem::create_directories(assets);
  ASSERT_TRUE(WriteGeoIpDat(assets / "geoip.dat", {{"PRIVATE", {"10.0.0.0/8"}}}));
  machine.WriteFile(L"C:\\ProgramData\\Norvane\\xray_config.json", R"({
    "inbounds": [{"listen": "127.0.0.1", "port": 1080, "protocol": "socks"}],
    "outbounds": [{"tag": "proxy", "protocol": "freedom"},
                  {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}})");
  // The configuration path is spelt in other letter cases than it was written with, and the asset
  // folder as "assets" against "Assets", so the adapter must match Windows paths regardless of
  // case.
  std::vector<std::string> test = {xray.string(), "run", "-test", "-config",
                                   "c:\\programdata\\NORVANE\\Xray_Config.json"};

  ProgramResult withAssets =
      RunProgram(test, {{"XRAY_LOCATION_ASSET", "C:\\PROGRAMDATA\\Norvane\\assets"}});
  EXPECT_EQ(withAssets.exitCode, 0) << withAssets.out << withAssets.err;

  ProgramResult withoutAssets = RunProgram(test);
  EXPECT_EQ(withoutAssets.exitCode, 23) << withoutAssets.out;
  // Without the variable, the missing geoip.dat must be named in the output. Only geoip.dat is
  // written, since the rules name no geosite list.
  EXPECT_NE(withoutAssets.out.find("geoip.dat"), std::string::npos) << withoutAssets.out;
}

class XrayAdapterStatsTest : public ::testing::Test {
 protected:
  // One HTTP request goes through the SOCKS inbound before any test runs, so the "proxy"
  // outbound's counters are above zero while "direct" stays at zero.
  void SetUp() override {
    socksPort_ = FreeLoopbackPort();
    apiPort_ = FreeLoopbackPort();
    ASSERT_NE(socksPort_, 0);
    ASSERT_NE(apiPort_, 0);
    std::string error;
    destination_ = HttpServer::Start("127.0.0.4", &error);
    ASSERT_TRUE(destination_) << error;
    std::string config = dir_.Write("config.json", StatsCoreConfig(socksPort_, apiPort_)).string();
    core_ = CoreProcess::Start({XrayAdapterPath().string(), "-config", config}, {}, &error);
    ASSERT_TRUE(core_) << error;
    ASSERT_TRUE(core_->WaitForPort("127.0.0.1", socksPort_)) << core_->Output();
    ASSERT_TRUE(core_->WaitForPort("127.0.0.1", apiPort_)) << core_->Output();
    std::string body;
    ASSERT_TRUE(HttpGetViaSocks(socksPort_, "127.0.0.4", destination_->port(), &body, &error))
        << error << core_->Output();
    ASSERT_EQ(body, destination_->Body());
  }

  std::string ApiServer() const { return "127.0.0.1:" + std::to_string(apiPort_); }

  ScratchDir dir_;
  int socksPort_ = 0;
  int apiPort_ = 0;
  std::unique_ptr<HttpServer> destination_;
  std::unique_ptr<CoreProcess> core_;
};

// Returns the entry of answer's "stat" array whose name equals name, or nullptr. The pointer lives
// only as long as answer, and at throws when answer has no "stat" member.
const nlohmann::json* FindCounter(const nlohmann::json& answer, const std::string& name) {
  for (const nlohmann::json& entry : answer.at("stat")) {
    if (entry.at("name") == name) return &entry;
  }
  return nullptr;
}

TEST_F(XrayAdapterStatsTest, PrintsCountersAsNumbersLeavingOutZeros) {
  // Three spellings of the server flag, the third with an empty pattern, which must select every
  // counter just as no pattern does.
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"api", "statsquery", "-server=" + ApiServer()},
           {"api", "statsquery", "--server=" + ApiServer()},
           {"api", "statsquery", "-s", ApiServer(), "-pattern", ""}}) {
    SCOPED_TRACE(form[2]);
    ProgramResult result = RunXray(form);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    nlohmann::json answer = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << result.out;

    for (const char* name :
         {"outbound>>>proxy>>>traffic>>>uplink", "outbound>>>proxy>>>traffic>>>downlink"}) {
      const nlohmann::json* counter = FindCounter(answer, name);
      ASSERT_TRUE(counter) << name << "\n" << result.out;
      ASSERT_TRUE(counter->at("value").is_number_integer()) << result.out;
      EXPECT_GT(counter->at("value").get<std::int64_t>(), 0) << name;
    }
    // The unused counter is listed but has no "value" member: a zero is left out rather than
    // printed.
    const nlohmann::json* unused = FindCounter(answer, "outbound>>>direct>>>traffic>>>uplink");
    ASSERT_TRUE(unused) << result.out;
    EXPECT_FALSE(unused->contains("value")) << result.out;

    // Readers of this output go line by line: name, value, closing brace.
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex(R"(\n +"name": "outbound>>>proxy>>>traffic>>>uplink",\n +"value": \d+\n +\})")))
        << result.out;
  }
}

// Proxy-only mode's form: an api that names its listen address, no API
// inbound and no routing.
TEST(XrayAdapterTest, ApiThatNamesItsListenAddressAnswersThere) {
  // There is no dokodemo-door inbound and no routing, so the API must listen on the address
  // api.listen gives. Since inbound statistics are on, the counter to find is the in_proxy
  // inbound's.
  const int socksPort = FreeLoopbackPort();
  const int apiPort = FreeLoopbackPort();
  ScratchDir dir;
  const std::string config = dir.Write("config.json", R"({
  "stats": {},
  "policy": {"system": {"statsInboundUplink": true, "statsInboundDownlink": true}},
  "api": {"tag": "api", "listen": "127.0.0.1:)" + std::to_string(apiPort) +
                                                          R"(",
          "services": ["HandlerService", "StatsService", "LoggerService"]},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
                                                          std::to_string(socksPort) + R"(,
                "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}]
})")
                                 .string();
  std::string error;
  const auto core = CoreProcess::Start({XrayAdapterPath().string(), "-config", config}, {}, &error);
  ASSERT_TRUE(core) << error;
  ASSERT_TRUE(core->WaitForPort("127.0.0.1", apiPort)) << core->Output();
  const auto destination = HttpServer::Start("127.0.0.4", &error);
  ASSERT_TRUE(destination) << error;
  std::string body;
  ASSERT_TRUE(HttpGetViaSocks(socksPort, "127.0.0.4", destination->port(), &body, &error))
      << error << core->Output();
  const ProgramResult result =
      RunXray({"api", "statsquery", "-s", "127.0.0.1:" + std::to_string(apiPort), "-pattern", ""});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex(R"(\n +"name": "inbound>>>in_proxy>>>traffic>>>uplink",\n +"value": \d+\n +\})")))
      << result.out;
}

TEST_F(XrayAdapterStatsTest, PrintsQuotedValuesWithZerosInTheOlderStyle) {
  // The same counters in both styles. "quoted" prints every value as a string and keeps zeros as
  // "0"; the default prints numbers and leaves zeros out.
  ProgramResult numbers = RunXray({"api", "statsquery", "-server=" + ApiServer()});
  ProgramResult quoted = RunXray({"api", "statsquery", "-server=" + ApiServer()},
                                 {{"XRAY_ADAPTER_STATS_STYLE", "quoted"}});
  ASSERT_EQ(quoted.exitCode, 0) << quoted.err;
  nlohmann::json numberAnswer = nlohmann::json::parse(numbers.out, nullptr, false);
  nlohmann::json quotedAnswer = nlohmann::json::parse(quoted.out, nullptr, false);
  ASSERT_FALSE(quotedAnswer.is_discarded()) << quoted.out;
  ASSERT_FALSE(numberAnswer.is_discarded()) << numbers.out;

  for (const nlohmann::json& entry : quotedAnswer.at("stat")) {
    ASSERT_TRUE(entry.at("value").is_string()) << quoted.out;
  }
  // Only the API's own counters move between the two queries.
  const char* uplink = "outbound>>>proxy>>>traffic>>>uplink";
  ASSERT_TRUE(FindCounter(quotedAnswer, uplink)) << quoted.out;
  // Compared as text: the quoted value is the decimal form of the number the first query printed,
  // so 1234 must appear as "1234".
  EXPECT_EQ(FindCounter(quotedAnswer, uplink)->at("value"),
            std::to_string(FindCounter(numberAnswer, uplink)->at("value").get<std::int64_t>()));
  const nlohmann::json* unused =
      FindCounter(quotedAnswer, "outbound>>>direct>>>traffic>>>downlink");
  ASSERT_TRUE(unused) << quoted.out;
  EXPECT_EQ(unused->at("value"), "0");
}

TEST_F(XrayAdapterStatsTest, PatternSelectsCounters) {
  // The pattern "outbound>>>proxy" selects the proxy outbound's uplink and downlink counters and
  // nothing else, hence two entries.
  ProgramResult result =
      RunXray({"api", "statsquery", "-server=" + ApiServer(), "-pattern", "outbound>>>proxy"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  nlohmann::json answer = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << result.out;
  ASSERT_EQ(answer.at("stat").size(), 2u) << result.out;

  ProgramResult none =
      RunXray({"api", "statsquery", "-server=" + ApiServer(), "-pattern", "no such counter"});
  EXPECT_EQ(none.exitCode, 0);
  // A pattern that matches nothing still exits with 0, and prints an empty object with no "stat"
  // member at all.
  EXPECT_EQ(nlohmann::json::parse(none.out, nullptr, false), nlohmann::json::object()) << none.out;
}

TEST(XrayAdapterTest, UnreachableApiPrintsNothingAndFails) {
  // A port found free, so nothing answers there. The query must fail with 1, print nothing on
  // stdout, and say why on stderr.
  int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ProgramResult result =
      RunXray({"api", "statsquery", "-server=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("failed to dial"), std::string::npos) << result.err;
}

TEST(XrayAdapterTest, RejectsWhatXrayWouldNotTake) {
  // Each command line is malformed: empty, an unknown command, run without a configuration, an
  // unknown flag, -config without a value, -test with a non-boolean value, an extra argument to
  // version, api without a subcommand, an unknown api subcommand, -server without a value, and a
  // server without a colon.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuch"},
      {"run"},
      {"run", "-bogus", "-config", "x.json"},
      {"run", "-config"},
      {"run", "-test=maybe", "-config", "x.json"},
      {"version", "extra"},
      {"api"},
      {"api", "nosuch"},
      {"api", "statsquery", "-server"},
      {"api", "statsquery", "-server=nocolon"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    ProgramResult result = RunXray(arguments);
    // The adapter must end on its own rather than wait, exit with a nonzero code, and print a
    // message containing "xray: " on stderr.
    EXPECT_TRUE(result.finished);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find("xray: "), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace norvane::test
