// The plugin driven through the standard codec by the host program, on a
// simulated machine: the method table's checks, an in-process session from
// listen to stop, a start overtaken by a stop, elevation, and an engine that
// ends the session by itself. Every host must end cleanly: a reply or event
// sent off the platform thread ends it with "flutter: ..." and an abort.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/state.h"
#include "tests/plugin/plugin_host.h"
#include "tests/support/proxy_core.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;

constexpr char kBadConfigMessage[] =
    "\"Invalid VPN configuration. The server config could not be parsed.\"";

std::string Invalid(const std::string& message) {
  return "error \"INVALID_ARGUMENTS\" \"" + message + "\" null";
}

// Asks for the elevated relaunch: the host's loop ends, and the copy it
// started runs elevated on the same standard handles. Until the first host
// has ended, its reader may still take a line meant for the copy, as two
// programs reading one console do, so the copy is awaited only after it.
void ExpectElevatedRelaunch(PluginHost& host) {
  EXPECT_EQ(host.Call("requestElevationRestart"), "success true");
  EXPECT_EQ(host.Await("host: exit").text, "host: exit");
  EXPECT_EQ(host.AwaitEnd(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(host.Await("host: started with --elevated").text, "host: started with --elevated");
  EXPECT_EQ(host.Await("host: ready").text, "host: ready");
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ok()) << world_.error();
    PlacePluginHost(machine_);
  }

  std::string ProbeArguments() const {
    return "{\"url\":\"http://127.0.0.4:" + std::to_string(world_.internet().port()) + "/probe\"}";
  }

  SessionMachine machine_;
  CoreWorld world_;
};

struct MethodCase {
  const char* method;
  const char* arguments;
  std::string reply;
};

TEST_F(PluginTest, MethodsCheckTheirArgumentsAndAnswerOnThePlatformThread) {
  const MethodCase cases[] = {
      {"initializeVless", "{}", "success false"},
      {"initializeVless", "", Invalid("Invalid arguments for initializeVless")},
      {"initializeVless", "[1]", Invalid("Invalid arguments for initializeVless")},
      {"startVless", "", Invalid("Invalid arguments for startVless")},
      {"startVless", "{\"config\":\"{}\"}", Invalid("Missing remark or config")},
      {"startVless", "{\"remark\":1,\"config\":\"{}\"}",
       Invalid("remark/config must be strings for startVless")},
      {"startVless", "{\"remark\":\"r\",\"config\":\"not json\"}",
       std::string("error \"START_FAILED\" ") + kBadConfigMessage + " null"},
      {"restartVless", "[]", Invalid("Invalid arguments for restartVless")},
      {"restartVless", "{\"remark\":\"r\"}", Invalid("Missing remark or config")},
      {"restartVless", "{\"remark\":\"r\",\"config\":5}",
       Invalid("config must be a string for restartVless")},
      // A remark of any type is taken; the text then fails the engine's check.
      {"restartVless", "{\"remark\":7,\"config\":\"x\"}",
       std::string("error \"START_FAILED\" ") + kBadConfigMessage + " null"},
      {"getServerDelay", "{\"config\":\"{}\"}", Invalid("Invalid arguments for getServerDelay")},
      {"getServerDelay", "{\"config\":1,\"url\":\"x\"}",
       Invalid("config/url must be strings for getServerDelay")},
      {"getConnectedServerDelay", "{}", Invalid("Invalid arguments for getConnectedServerDelay")},
      {"getConnectedServerDelay", "{\"url\":1}",
       Invalid("url must be a string for getConnectedServerDelay")},
      {"StartVless", "{}", "notimplemented"},
      {"noSuchMethod", "", "notimplemented"},
      {"isProcessElevated", "", "success true"},
      {"requestPermission", "", "success true"},
      {"requestElevationRestart", "", "success true"},
      {"stopVless", "", "success false"},
      {"getVpnTunnelState", "",
       "success {\"adapterPresent\":true,\"running\":false,"
       "\"tunnelReady\":false}"},
  };
  PluginHost host(machine_);
  for (const MethodCase& method : cases) {
    EXPECT_EQ(host.Call(method.method, method.arguments), method.reply)
        << method.method << " " << method.arguments;
  }
  EXPECT_EQ(host.Call("getCoreVersion").rfind("success \"", 0), 0u);
  EXPECT_EQ(host.Call("getPhysicalUplinkFingerprint").rfind("success \"", 0), 0u);
  // The elevated process was not relaunched.
  EXPECT_EQ(host.Lines("host: started with --elevated").size(), 0u);
  ExpectCleanEnd(host);
}

TEST_F(PluginTest, InProcessSessionFromListenToStop) {
  PluginHost host(machine_);
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  const std::string start = host.CallLater("startVless", StartArguments(world_));
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"CONNECTING\"]");
  ASSERT_EQ(host.AwaitReply(start), "success false") << host.ErrorText();
  ASSERT_NE(host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)), "")
      << host.OutputText() << host.ErrorText();

  const std::vector<std::string> fields = MoveTrafficAndAwaitTick(host, world_);
  ASSERT_EQ(fields.size(), 6u) << host.OutputText();
  EXPECT_GT(std::stoll(fields[3]), 0);
  EXPECT_EQ(fields[5], "CONNECTED");

  EXPECT_EQ(host.Call("getVpnTunnelState"),
            "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}");
  const std::string delay = host.Call("getConnectedServerDelay", ProbeArguments());
  ASSERT_EQ(delay.rfind("success ", 0), 0u) << delay;
  EXPECT_GT(std::stoi(delay.substr(8)), 0) << delay;

  // A restart keeps the connected time.
  const std::int64_t secondsBefore = std::stoll(EventFields(host.AwaitEvent())[0]);
  EXPECT_EQ(host.Call("restartVless", StartArguments(world_)), "success false");
  const std::string again = host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120));
  ASSERT_FALSE(again.empty()) << host.OutputText();
  EXPECT_GE(std::stoll(EventFields(again)[0]), secondsBefore);

  EXPECT_EQ(host.Call("stopVless"), "success false");
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
  ExpectCleanEnd(host);
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
}

// Also on a second engine's plugin once the first engine and its plugin
// are gone: the engines they shared stay while any plugin does.
TEST_F(PluginTest, ProxyOnlySessionRunsInProcess) {
  for (const bool secondEngine : {false, true}) {
    SCOPED_TRACE(secondEngine ? "second engine" : "first engine");
    PluginHost host(machine_);
    if (secondEngine) {
      host.Send("second-engine");
      ASSERT_EQ(host.Await("host: second engine").text, "host: second engine");
    }
    host.Send("listen");
    host.AwaitEvent();
    EXPECT_EQ(host.Call("startVless", StartArguments(world_, true)), "success false")
        << host.ErrorText();
    EXPECT_NE(host.AwaitEventWith("\"CONNECTED\""), "") << host.OutputText();
    EXPECT_EQ(host.Call("stopVless"), "success false");
    EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
    ExpectCleanEnd(host);
    EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
  }
}

// xray gone under a proxy-only session ends it for the user, who is told so
// instead of waiting on CONNECTING.
TEST_F(PluginTest, AProxyOnlySessionWhoseXrayDiesEndsDisconnected) {
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  ASSERT_EQ(host.Call("startVless", StartArguments(world_, true)), "success false")
      << host.ErrorText();
  ASSERT_NE(host.AwaitEventWith("\"CONNECTED\""), "") << host.OutputText();
  for (const std::uint32_t pid : machine_.RunningProcesses(L"xray.exe")) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED", std::chrono::seconds(10)), "") << host.OutputText();
  EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
  EXPECT_EQ(host.Call("stopVless"), "success false");
  ExpectCleanEnd(host);
}

TEST_F(PluginTest, StopDuringConnectCancelsTheStart) {
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  const std::string start = host.CallLater("startVless", StartArguments(world_));
  const std::string stop = host.CallLater("stopVless");
  EXPECT_EQ(host.AwaitReply(stop), "success false");
  const std::string started = host.AwaitReply(start);
  EXPECT_TRUE(started == "error \"ABORTED\" \"VPN start cancelled\" null" ||
              started.rfind("error \"START_FAILED\"", 0) == 0 || started == "success false")
      << started;
  if (started == "success false") {
    // The start was decided before the stop arrived: stop again.
    EXPECT_EQ(host.Call("stopVless"), "success false");
  }
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
  EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
  ExpectCleanEnd(host);
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
}

// The user's system proxy as the sim keeps it.
std::wstring AccountProxyServer() {
  const sim::ProxySettings settings =
      sim::Read<sim::InternetSettings>().For(sim::Account::kDesktopUser);
  return std::to_wstring(settings.flags) + L" " + settings.proxyServer;
}

// Starts and stops sent as fast as a user can click, the last a stop: every
// start that a later stop overtook ends aborted or failed, or succeeded
// before that stop was answered, and nothing runs at the end.
TEST_F(PluginTest, FastStartsAndStopsEndStopped) {
  for (const bool proxyOnly : {false, true}) {
    SCOPED_TRACE(proxyOnly ? "proxy-only mode" : "VPN mode");
    const std::wstring proxyBefore = AccountProxyServer();
    PluginHost host(machine_);
    host.Send("listen");
    host.AwaitEvent();
    std::vector<std::string> starts;
    std::vector<std::string> stops;
    for (int i = 0; i < 30; ++i) {
      starts.push_back(host.CallLater("startVless", StartArguments(world_, proxyOnly)));
      stops.push_back(host.CallLater("stopVless"));
    }
    const std::string lastStop = stops.back();
    for (const std::string& stop : stops) {
      ASSERT_EQ(host.AwaitReply(stop, std::chrono::seconds(240)), "success false");
    }
    for (const std::string& start : starts) {
      const std::string reply = host.AwaitReply(start, std::chrono::seconds(240));
      EXPECT_TRUE(reply == "success false" || reply.rfind("error \"ABORTED\"", 0) == 0 ||
                  reply.rfind("error \"START_FAILED\"", 0) == 0)
          << reply;
    }
    // What was answered after the last stop: no start's success, and no
    // event that says the session is up.
    const std::vector<HostLine> lines = host.Lines("");
    const auto stopAnswer = std::find_if(lines.begin(), lines.end(), [&](const HostLine& line) {
      return line.text.rfind("reply " + lastStop + " ", 0) == 0;
    });
    ASSERT_NE(stopAnswer, lines.end());
    for (auto line = stopAnswer + 1; line != lines.end(); ++line) {
      for (const std::string& start : starts) {
        EXPECT_NE(line->text, "reply " + start + " success false");
      }
      EXPECT_EQ(line->text.find("\"CONNECTED\"]"), std::string::npos) << line->text;
    }
    EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
    EXPECT_EQ(AccountProxyServer(), proxyBefore);
    EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
    ExpectCleanEnd(host);
  }
}

// A start overtaken by a restart sent right after it, while the start's
// worker is held up before its start call (in its check for the service):
// whatever the start then does must leave the restart's session up.
TEST_F(PluginTest, AStartOvertakenByARestartLeavesTheRestartsSessionUp) {
  for (const bool proxyOnly : {false, true}) {
    SCOPED_TRACE(proxyOnly ? "proxy-only mode" : "VPN mode");
    PluginHost host(machine_);
    host.Send("listen");
    host.AwaitEvent();
    machine_.AddFault({.call = "OpenServiceW",
                       .program = "norvane.exe",
                       .times = 1,
                       .error = sim::kFaultStallsCall});
    const std::string start = host.CallLater("startVless", StartArguments(world_, proxyOnly));
    ASSERT_EQ(host.Await("[Tavilo] Starting Xray...").text, "[Tavilo] Starting Xray...");
    const std::string restart = host.CallLater("restartVless", StartArguments(world_, proxyOnly));
    ASSERT_EQ(host.AwaitReply(restart, std::chrono::seconds(120)), "success false")
        << host.OutputText();
    // Held up two seconds, the start is decided after the restart arrived,
    // unless the machine is slower still.
    const std::string started = host.AwaitReply(start);
    EXPECT_TRUE(started == "error \"ABORTED\" \"VPN start cancelled\" null" ||
                started == "success false")
        << started;
    ASSERT_NE(host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)), "")
        << host.OutputText();
    // The restart's status thread goes on ticking, and nothing says the
    // session ended.
    for (int tick = 0; tick < 3; ++tick) {
      const std::vector<std::string> fields = EventFields(host.AwaitEvent());
      ASSERT_EQ(fields.size(), 6u) << host.OutputText();
      EXPECT_EQ(fields[5], "CONNECTED") << host.OutputText();
    }
    EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":false"), std::string::npos);
    EXPECT_EQ(MoveTrafficAndAwaitTick(host, world_).size(), 6u) << host.OutputText();

    EXPECT_EQ(host.Call("stopVless"), "success false");
    EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
    ExpectCleanEnd(host);
    EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
  }
}

// Without a view there is no top-level window whose messages the
// delegate sees: the plugin's replies and events still arrive.
TEST_F(PluginTest, AHeadlessEngineGetsItsRepliesAndEvents) {
  PluginHost host(machine_, "--headless");
  EXPECT_EQ(host.Lines("[Tavilo] Warning: GetView returned null").size(), 1u);
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  EXPECT_EQ(host.Call("stopVless", "", std::chrono::seconds(20)), "success false");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  EXPECT_EQ(host.Call("getCoreVersion", "", std::chrono::seconds(20)).rfind("success \"", 0), 0u);
  ExpectCleanEnd(host);
}

TEST_F(PluginTest, AConnectThatFailsEarlyEndsDisconnected) {
  // tun2socks cannot start: the connect worker ends right after the start
  // was accepted, before or after the plugin took it as established.
  machine_.AddFault({.call = "CreateProcessA", .match = "tun2socks", .times = 0, .error = 5});
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  const std::string start = host.Call("startVless", StartArguments(world_));
  EXPECT_TRUE(start == "success false" || start.rfind("error \"START_FAILED\"", 0) == 0) << start;
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED", std::chrono::seconds(60)), "") << host.OutputText();
  EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
  ExpectCleanEnd(host);
}

TEST_F(PluginTest, StandardUserWithoutServiceIsAskedToElevate) {
  sim::SetCurrentIdentity(sim::kStandardUser);
  {
    PluginHost host(machine_);
    host.Send("listen");
    host.AwaitEvent();
    EXPECT_EQ(host.Call("isProcessElevated"), "success false");
    EXPECT_EQ(host.Call("requestPermission"), "success false");
    EXPECT_EQ(host.Call("startVless", StartArguments(world_)),
              "error \"ELEVATION_REQUIRED\" \"Administrator permission is required to create the "
              "VPN tunnel. Approve the UAC prompt when Norvane asks for elevation.\" null");
    // No event after the initial one.
    EXPECT_EQ(host.AwaitEvent(std::chrono::seconds(2)), "");

    machine_.AddFault({.call = "ShellExecuteExW", .match = "norvane.exe", .error = 1223});
    EXPECT_EQ(host.Call("requestElevationRestart"),
              "error \"ELEVATION_DENIED\" \"Administrator permission is required for VPN. "
              "Approve the Windows UAC prompt to continue.\" null");
    ExpectCleanEnd(host);
  }
  PluginHost host(machine_);
  ExpectElevatedRelaunch(host);
  host.Send("call 99 isProcessElevated");
  EXPECT_EQ(host.AwaitReply("99"), "success true");
  host.Send("quit");
  EXPECT_EQ(host.Await("host: exit").text, "host: exit");
}

TEST_F(PluginTest, ElevationRestartStartsAProgramPathLongerThanMaxPath) {
  const std::wstring folder = L"C:\\Program Files\\" + std::wstring(120, L'n') + L"\\" +
                              std::wstring(120, L'v') + L"\\Norvane";
  PlacePluginHost(machine_, folder);
  sim::SetCurrentIdentity(sim::kStandardUser);
  PluginHost host(machine_, "", folder + L"\\norvane.exe");
  ExpectElevatedRelaunch(host);
  host.Send("quit");
  EXPECT_EQ(host.Await("host: exit").text, "host: exit");
}

}  // namespace
}  // namespace norvane::test
