// The engine facade as the plugin and the service use it: its start check,
// switches between the two modes, the relay of a VPN session's end and the
// teardown at process exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/facade/facade_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

constexpr char kInvalid[] =
    "error Invalid VPN configuration. The server config could not be parsed.";
constexpr char kProxyFailed[] =
    "error Could not start proxy mode. Ensure xray.exe is in the xray folder next to norvane.exe.";

class VpnFacadeTest : public FacadeTest {
 protected:
  std::string StartVpn(const std::string& text) {
    const std::string answer = host_->Command("start " + ConfigFile(text), "start");
    return answer.size() > 6 ? answer.substr(6) : answer;
  }
  std::size_t Stops() { return StopDurations(TunnelLogLines(machine_)).size(); }
  std::string Diagnostics() {
    return host_->ErrorText() + "\n--- tunnel log\n" + TunnelLogLines(machine_);
  }
};

// Blanks, tabs and line ends may stand before the '{' or '['; the text then
// reaches the engine, whose own check refuses this unbalanced one.
TEST_F(VpnFacadeTest, TheStartCheckLooksOnlyAtTheFirstCharacter) {
  for (const char* invalid : {"", " \t\r\n", "\xEF\xBB\xBF{}", "\f{}", "\v{}", "proxy {}"}) {
    EXPECT_EQ(StartProxy(invalid), kInvalid) << invalid;
  }
  EXPECT_TRUE(
      host_->AwaitError("Invalid VPN configuration. The server config could not be parsed.\n",
                        std::chrono::seconds(1)));
  // The mode stays the VPN engine's until a text passes the check.
  EXPECT_EQ(host_->Command("status"), "status running=0 ready=0 adapter=1 up=0 down=0");
  for (const char* passes : {" \t\r\n{", "\n["}) {
    EXPECT_EQ(StartProxy(passes), kProxyFailed) << passes;
  }
  EXPECT_EQ(host_->Command("status"), "status running=0 ready=0 adapter=0 up=0 down=0");
}

TEST_F(VpnFacadeTest, ModesSwitchVpnThenProxyOnlyThenVpn) {
  EXPECT_EQ(host_->Command("version"), "version 1.8.24");
  ASSERT_EQ(StartVpn(world_.Config(false)), "ok") << Diagnostics();
  ASSERT_TRUE(host_->AwaitReady()) << Diagnostics();
  EXPECT_EQ(host_->Command("version"), "version 1.8.24");
  const AccountProxy before = ReadAccountProxy();

  const std::size_t stopsBefore = Stops();
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  EXPECT_EQ(Stops(), stopsBefore + 1);
  host_->Command("settle", "settled");
  EXPECT_EQ(host_->Await("exit-callback", std::chrono::seconds(10)), "exit-callback running=0");
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{"xray.exe runs"})
      << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("running=1 ready=1 adapter=0"), std::string::npos);
  EXPECT_EQ(ReadAccountProxy().server, "socks=localhost:" + std::to_string(world_.socksPort()));

  ASSERT_EQ(StartVpn(world_.Config(false)), "ok") << Diagnostics();
  EXPECT_EQ(ReadAccountProxy(), before);
  ASSERT_TRUE(host_->AwaitReady()) << Diagnostics();
  EXPECT_NE(host_->Command("status").find("adapter=1"), std::string::npos);

  // A start that fails its check still stops the session first.
  EXPECT_EQ(StartVpn("not a configuration"), kInvalid);
  host_->Command("settle", "settled");
  EXPECT_TRUE(machine_.SessionLeftovers().empty()) << Diagnostics();
  EXPECT_EQ(host_->Count("exit-callback"), 2);
}

TEST_F(VpnFacadeTest, AVpnSessionThatEndsByItselfIsRelayedOnceAndAStopStillCleansUp) {
  ASSERT_EQ(StartVpn(world_.Config(false)), "ok") << Diagnostics();
  ASSERT_TRUE(host_->AwaitReady()) << Diagnostics();
  for (const std::uint32_t pid : machine_.RunningProcesses(L"tun2socks.exe")) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_EQ(host_->Await("exit-callback", std::chrono::seconds(60)), "exit-callback running=0")
      << Diagnostics();
  EXPECT_EQ(host_->Command("status").substr(0, 24), "status running=0 ready=0");
  const std::size_t stopsBefore = Stops();
  host_->Command("stop", "stopped");
  EXPECT_EQ(Stops(), stopsBefore + 1);
  EXPECT_EQ(host_->Count("exit-callback"), 1);
  host_->Command("settle", "settled");
  EXPECT_TRUE(machine_.SessionLeftovers().empty()) << Diagnostics();
}

// At the end of input the host returns from main; "exit 3" ends it through
// the runtime's exit with its input still open. Either way the facade's
// teardown stops the mode that ran and puts the machine back.
TEST_F(VpnFacadeTest, ProcessExitTearsDownTheModeThatRan) {
  const AccountProxy seed = SeededProxies().front();
  SeedAccountProxy(seed);
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos);
  host_->Command("exit 3", "exited");
  EXPECT_EQ(host_->WaitForExit(std::chrono::seconds(30)), 3u);
  EXPECT_EQ(ReadAccountProxy(), seed);
  EXPECT_TRUE(machine_.SessionLeftovers().empty());
  EXPECT_EQ(ProxyTempFiles(), 0);

  host_.reset();
  host_ = std::make_unique<SessionHost>(machine_);
  ASSERT_EQ(StartVpn(world_.Config(false)), "ok") << Diagnostics();
  ASSERT_TRUE(host_->AwaitReady()) << Diagnostics();
  const std::size_t stopsBefore = Stops();
  host_.reset();
  EXPECT_GE(Stops(), stopsBefore + 1);
  EXPECT_TRUE(machine_.SessionLeftovers().empty()) << TunnelLogLines(machine_);
  EXPECT_EQ(ReadAccountProxy(), seed);
}

}  // namespace
}  // namespace norvane::test
