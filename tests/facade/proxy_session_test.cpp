// Proxy-only sessions through the facade and the real core: the account's
// system proxy points at the core's SOCKS inbound while it runs and is put
// back afterwards; traffic flows and is counted; failures of xray reach the
// caller and leave the proxy as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/state.h"
#include "tests/facade/facade_machine.h"

namespace norvane::test {
namespace {

AccountProxy SessionProxy(int port) {
  return {3, "socks=localhost:" + std::to_string(port), kBypassList, "", true};
}

class ProxySessionTest : public FacadeTest {};

TEST_F(ProxySessionTest, RunsBehindTheSystemProxyCountsTrafficAndPutsTheOptionsBack) {
  for (AccountProxy seed : SeededProxies()) {
    SCOPED_TRACE(seed.autoconfigUrl + seed.server);
    SeedAccountProxy(seed);
    ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
    ASSERT_NE(host_->AwaitStatus("ready=1").find("running=1 ready=1 adapter=0"), std::string::npos)
        << Diagnostics();
    AccountProxy during = SessionProxy(world_.socksPort());
    during.autoconfigUrl = seed.autoconfigUrl;
    EXPECT_EQ(ReadAccountProxy(), during);
    EXPECT_TRUE(machine_.Exists(kProxyBackupFile));

    std::string error;
    ASSERT_TRUE(FetchThrough(world_.socksPort(), &error)) << error << Diagnostics();
    EXPECT_TRUE(world_.server().HasCarried(world_.internet().Endpoint()));
    std::string status;
    for (int poll = 0; poll < 100 && StatusNumber(status, "down") == 0; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = host_->Command("status");
    }
    EXPECT_GT(StatusNumber(status, "up"), 0u) << status;
    EXPECT_GT(StatusNumber(status, "down"), 0u) << status;
    EXPECT_GE(std::stoi(host_
                            ->Command("delay http://127.0.0.4:" +
                                      std::to_string(world_.internet().port()) + "/")
                            .substr(6)),
              1);
    EXPECT_EQ(host_->Command("version").rfind("version Xray 1.8.24 (Xray, Penetrates", 0), 0u);

    host_->Command("stop", "stopped");
    EXPECT_EQ(ReadAccountProxy(), seed);
    EXPECT_FALSE(machine_.Exists(kProxyBackupFile));
    EXPECT_TRUE(machine_.RunningProcesses(L"xray.exe").empty());
    EXPECT_EQ(ProxyTempFiles(), 0);
    EXPECT_EQ(host_->Command("status"), "status running=0 ready=0 adapter=0 up=0 down=0");
    EXPECT_EQ(host_->Command("delay http://127.0.0.4/"), "delay -1");
  }
  EXPECT_EQ(host_->Command("version"), "version 1.8.24");
}

constexpr char kProxyStartFailed[] =
    "error Could not start proxy mode. Ensure xray.exe is in the xray folder next to norvane.exe.";

// xray that cannot be created, or that ends at once as it does on a
// configuration it refuses: the caller is told, and the account's options are
// never touched. On a loaded machine a core that ends at once may outlive the
// start's 500 ms check; its session then ends before it points the proxy at
// it.
TEST_F(ProxySessionTest, AStartWhoseXrayDoesNotComeUpFailsAndChangesNothing) {
  const std::uint64_t changes =
      platform::sim::Read<platform::sim::InternetSettings>().desktopUser.changes;
  platform::sim::FaultRule refused;
  refused.call = "CreateProcessA";
  refused.match = "xray.exe\" -config";
  refused.error = platform::kErrorAccessDenied;
  machine_.AddFault(refused);
  EXPECT_EQ(StartProxy(ProxyConfig()), kProxyStartFailed);
  EXPECT_TRUE(
      host_->AwaitError("Failed to start Xray process. Error: 5\nFailed to start Xray "
                        "process\n",
                        std::chrono::seconds(5)))
      << Diagnostics();
  EXPECT_EQ(host_->Command("status").substr(0, 26), "status running=0 ready=0 a");
  EXPECT_EQ(ProxyTempFiles(), 0);

  machine_.Place(SessionMachine::EngineFilePath(EngineFile::kXray),
                 machine_.HostPath(TestMachine::TestChildPath()));
  if (const std::string answer = StartProxy(ProxyConfig()); answer == "ok") {
    EXPECT_TRUE(
        host_->AwaitError("Xray process terminated unexpectedly\n", std::chrono::seconds(5)));
    host_->Command("stop", "stopped");
  } else {
    EXPECT_EQ(answer, kProxyStartFailed);
    EXPECT_TRUE(host_->AwaitError("Failed to start Xray process\n", std::chrono::seconds(5)));
  }
  EXPECT_EQ(host_->Command("status").substr(0, 26), "status running=0 ready=0 a");
  EXPECT_EQ(ProxyTempFiles(), 0);

  EXPECT_EQ(StartProxy("{\"inbounds\": [}"), kProxyStartFailed);
  EXPECT_TRUE(host_->AwaitError("Invalid Xray configuration JSON\n", std::chrono::seconds(5)));
  EXPECT_EQ(platform::sim::Read<platform::sim::InternetSettings>().desktopUser.changes, changes);
}

// A system proxy that would name no SOCKS inbound of the session's own xray
// (the default port of a configuration without inbounds, the server's port
// after an empty list, an HTTP inbound), or that cannot be set: the start
// fails with its reason and the account, the machine and the files stay as
// they were.
TEST_F(ProxySessionTest, AStartThatCannotPointTheProxyAtASocksInboundFailsAndChangesNothing) {
  constexpr char kNoSocks[] =
      "error Could not start proxy mode. The configuration has no SOCKS inbound for the system "
      "proxy.";
  const AccountProxy seed = SeededProxies().front();
  SeedAccountProxy(seed);
  const std::string outbounds = "\"outbounds\": [" + world_.server().ClientOutbound("proxy") + "]";
  const std::string http = "{\"tag\": \"in_proxy\", \"listen\": \"127.0.0.1\", \"port\": " +
                           std::to_string(world_.socksPort()) + ", \"protocol\": \"http\"}";
  const struct {
    std::string config;
    const char* answer;
  } cases[] = {
      {"{" + outbounds + "}", kNoSocks},
      {"{\"inbounds\": [], " + outbounds + "}", kNoSocks},
      {"{\"inbounds\": [" + http + "], " + outbounds + "}", kNoSocks},
      {ProxyConfig(), "error Could not start proxy mode. The system proxy could not be set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    if (c.config == ProxyConfig()) {
      platform::sim::FaultRule refused;
      refused.call = "InternetSetOptionW";
      refused.match = "PER_CONNECTION_OPTION";
      refused.error = platform::kErrorAccessDenied;
      machine_.AddFault(refused);
    }
    const std::uint64_t changes =
        platform::sim::Read<platform::sim::InternetSettings>().desktopUser.changes;
    EXPECT_EQ(StartProxy(c.config), c.answer) << Diagnostics();
    EXPECT_EQ(host_->Command("status").substr(0, 26), "status running=0 ready=0 a");
    EXPECT_EQ(platform::sim::Read<platform::sim::InternetSettings>().desktopUser.changes, changes);
    EXPECT_EQ(ReadAccountProxy(), seed);
    EXPECT_FALSE(machine_.Exists(kProxyBackupFile));
    EXPECT_TRUE(machine_.RunningProcesses(L"xray.exe").empty());
    EXPECT_EQ(ProxyTempFiles(), 0);
  }
  EXPECT_TRUE(host_->AwaitError("InternetSetOptionW failed: 5\n", std::chrono::seconds(5)));
}

TEST_F(ProxySessionTest, WithoutXrayTheStartFailsUntilTheProcessFindsOne) {
  machine_.RemoveEngineFile(EngineFile::kXray);
  host_.reset();
  host_ = std::make_unique<SessionHost>(machine_);
  machine_.PlaceEngineFile(EngineFile::kXray);
  EXPECT_EQ(StartProxy(ProxyConfig()), kProxyStartFailed);
  EXPECT_TRUE(host_->AwaitError("Xray executable not found. Please ensure xray.exe is available.\n",
                                std::chrono::seconds(5)));
  EXPECT_EQ(host_->Command("version"), "version Unknown");
}

TEST_F(ProxySessionTest, XrayGoneMidSessionPutsTheProxyBackAndReportsNotReady) {
  const AccountProxy seed = SeededProxies().front();
  SeedAccountProxy(seed);
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos) << Diagnostics();
  for (const std::uint32_t pid : machine_.RunningProcesses(L"xray.exe")) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_TRUE(host_->AwaitError("Xray process terminated unexpectedly\n", std::chrono::seconds(5)))
      << Diagnostics();
  // The session is over for the host too: the plugin ends it for the user.
  EXPECT_NE(host_->AwaitStatus("ready=0").find("running=0 ready=0"), std::string::npos);
  EXPECT_EQ(ReadAccountProxy(), seed);
  EXPECT_FALSE(machine_.Exists(kProxyBackupFile));
  host_->Command("stop", "stopped");
  EXPECT_EQ(ReadAccountProxy(), seed);
  EXPECT_EQ(ProxyTempFiles(), 0);
}

// An api of the configuration's own is used as it is, also in the older
// form served on a dokodemo-door inbound of its tag; one the core cannot
// serve leaves the totals at 0 (the default port, held by this test, is
// never asked), and without one the preparation adds one.
TEST_F(ProxySessionTest, StatisticsComeFromTheApiTheConfigurationNamesOrGets) {
  const int ownApi = FreeLoopbackPort();
  const std::string apiInbound =
      "{\"tag\": \"api\", \"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(FreeLoopbackPort()) +
      ", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\"}}, ";
  const std::string olderApi =
      ",\n  \"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]},\n  \"routing\": "
      "{\"rules\": [{\"type\": \"field\", \"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]}";
  const struct {
    std::string members;
    std::string inbounds;
    const char* detected;
    bool counts;
  } cases[] = {
      {",\n  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" + std::to_string(ownApi) +
           "\", \"services\": [\"StatsService\"]}",
       "", "Detected Xray API address: 127.0.0.1:", true},
      {"", "", "Detected Xray API address: 127.0.0.1:", true},
      {olderApi, apiInbound, "Detected Xray API address: 127.0.0.1:", true},
      {",\n  \"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::size_t from = host_->ErrorText().size();
    std::string config = ProxyConfig(c.members);
    config.insert(config.find("\"inbounds\": [") + 13, c.inbounds);
    ASSERT_EQ(StartProxy(config), "ok") << Diagnostics();
    ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos) << Diagnostics();
    std::string error;
    ASSERT_TRUE(FetchThrough(world_.socksPort(), &error)) << error;
    const bool detected =
        c.detected != nullptr && host_->AwaitError(c.detected, std::chrono::seconds(1), from);
    EXPECT_EQ(detected, c.detected != nullptr);
    std::string status;
    for (int poll = 0; poll < 30 && StatusNumber(status, "up") == 0; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = host_->Command("status");
    }
    EXPECT_EQ(StatusNumber(status, "up") > 0, c.counts) << status;
    host_->Command("stop", "stopped");
  }
}

// Busy ports of every kind: the inbound's moves and the system proxy follows
// it, an outbound server port that something holds on 127.0.0.1 is left as
// written, and with 10085 taken the API listens elsewhere.
TEST_F(ProxySessionTest, BusyListeningPortsMoveAndOutboundPortsStay) {
  const HeldLoopbackPort inbound(FreeLoopbackPort());
  const HeldLoopbackPort serverPortHere(world_.server().port());
  ASSERT_NE(inbound.port(), 0);
  ASSERT_NE(serverPortHere.port(), 0);
  ASSERT_EQ(StartProxy(ProxyConfig("", inbound.port())), "ok") << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos) << Diagnostics();
  const std::string server = ReadAccountProxy().server;
  const int moved = std::stoi(server.substr(server.find(':') + 1));
  EXPECT_NE(moved, inbound.port());
  std::string error;
  ASSERT_TRUE(FetchThrough(moved, &error)) << error << Diagnostics();
  EXPECT_TRUE(world_.server().HasCarried(world_.internet().Endpoint()));
  // The connected server's probe goes where xray listens, not to the port's
  // holder.
  const std::string url = "http://127.0.0.4:" + std::to_string(world_.internet().port()) + "/";
  EXPECT_GE(std::stoi(host_->Command("delay " + url).substr(6)), 1) << Diagnostics();
  if (defaultApi_.port() != 0) {
    EXPECT_FALSE(host_->AwaitError("Detected Xray API address: 127.0.0.1:10085\n",
                                   std::chrono::milliseconds(1)));
  }
  host_->Command("stop", "stopped");
}

// A process that ends without its stop takes its xray with it and leaves the
// proxy pointing at the dead port; the engine's next start in the account
// puts the saved options back, session or not.
TEST_F(ProxySessionTest, TheStartAfterAKilledSessionRestoresTheOptionsTheUserHad) {
  const AccountProxy seed = SeededProxies()[1];
  SeedAccountProxy(seed);
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos) << Diagnostics();
  host_->Kill();
  host_.reset();
  // Its xray ends with it, as its job's handle closes.
  bool xrayGone = false;
  for (int poll = 0; poll < 100 && !xrayGone; ++poll) {
    xrayGone = machine_.RunningProcesses(L"xray.exe").empty();
    if (!xrayGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(xrayGone);
  EXPECT_EQ(ReadAccountProxy().server, "socks=localhost:" + std::to_string(world_.socksPort()));
  // The killed session's configuration, which names the server, and a file
  // of another name beside it.
  EXPECT_EQ(ProxyTempFiles(), 1);
  machine_.WriteFile(std::wstring(kProxyTempFolder) + L"\\xray_config_notes.json", "{}");
  // The engine's next start puts the user's options back before any session.
  host_ = std::make_unique<SessionHost>(machine_);
  EXPECT_EQ(host_->Command("status").substr(0, 26), "status running=0 ready=0 a");
  EXPECT_TRUE(host_->AwaitError("Restoring the system proxy settings an earlier session left\n",
                                std::chrono::seconds(5)));
  EXPECT_EQ(ReadAccountProxy(), seed);
  EXPECT_FALSE(machine_.Exists(kProxyBackupFile));
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  host_->Command("stop", "stopped");
  EXPECT_EQ(ReadAccountProxy(), seed);
  // The next start of the mode removed the killed session's file only.
  EXPECT_EQ(ProxyTempFiles(), 1);
  EXPECT_TRUE(machine_.Exists(std::wstring(kProxyTempFolder) + L"\\xray_config_notes.json"));
}

}  // namespace
}  // namespace norvane::test
