// Every way a connect ends by itself: each writes its reason, tears down
// what it had set up and calls the exit callback once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "tests/engine/session/session_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;
using std::chrono::seconds;

// Replaces only the first occurrence, and returns the text unchanged when `from` is absent.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The lines, each a substring of one log line, in this order.
::testing::AssertionResult HoldsInOrder(const std::string& text,
                                        const std::vector<std::string>& lines) {
  // Each search starts right after the end of the previous match, so the lines must appear in
  // order without overlapping. For {"A", "B"} in "B A B", "A" is found at 2 and "B" then at 4, not
  // at 0.
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t at = text.find(line, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "no \"" << line << "\" in order in:\n" << text;
    }
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

// The log line right before the first one that holds the text; empty when
// there is none.
// The engine's line before the one that holds the text. The lines that
// tun2socks's output pump writes come at the pace of its output, so they
// are passed over.
std::string LineBefore(const std::string& log, const std::string& text) {
  // lineStart is the newline that ends the line before the match, and the loop steps back one line
  // at a time. If the match lies on the first line there is no earlier line, and the result is
  // empty.
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  std::size_t lineStart = log.rfind('\n', at);
  while (lineStart != std::string::npos && lineStart != 0) {
    const std::size_t previousStart = log.rfind('\n', lineStart - 1);
    const std::size_t from = previousStart == std::string::npos ? 0 : previousStart + 1;
    const std::string line = log.substr(from, lineStart - from);
    // Lines beginning with "@ [tun2socks " are skipped, so the result is the nearest earlier line
    // the engine wrote itself.
    if (line.rfind("@ [tun2socks ", 0) != 0) return line;
    lineStart = previousStart;
  }
  return {};
}

// Another program's TCP listener on 127.0.0.1.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, since every copy would close the same descriptor.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Error 5 is the default, and it is the code some expected log lines carry, as in "Error code: 5".
sim::FaultRule Fault(const char* call, const char* match, std::uint32_t times,
                     std::uint32_t error = 5) {
  sim::FaultRule rule;
  rule.call = call;
  rule.match = match;
  rule.times = times;
  rule.error = error;
  return rule;
}

class SessionAbortTest : public SessionTest {
 protected:
  void StartSession(const std::string& config) {
    ASSERT_EQ(host_.Start(world_.ConfigFile(config)), "ok");
  }

  // Waits for the worker to end by itself and checks what every end shares:
  // running and ready clear, nothing of the session left on the machine,
  // and the exit callback called once, also after the stop that joins the
  // ended worker.
  void ExpectEndedAndUndone() {
    // The 90 s bound leaves room for the longest self-ended connects, such as the 20 s adapter
    // wait and the 15000 ms check bound.
    ASSERT_FALSE(host_.Await("exit-callback", seconds(90)).empty()) << Diagnostics();
    EXPECT_EQ(host_.Command("status").rfind("status running=0 ready=0 ", 0), 0u);
    // Stop joins a worker that has already ended. The count afterwards shows the stop does not
    // call the exit callback a second time.
    host_.Stop();
    host_.Command("settle");
    EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{}) << Diagnostics();
    EXPECT_EQ(host_.Count("exit-callback"), 1);
  }

  void ExpectLog(const std::vector<std::string>& lines) {
    EXPECT_TRUE(HoldsInOrder(TunnelLogLines(machine_), lines));
  }
  void ExpectErrors(const std::vector<std::string>& lines) {
    EXPECT_TRUE(HoldsInOrder(host_.ErrorText(), lines));
  }
  // The line that names an ended child comes right after the line of the
  // abort, whichever step the child's end made fail first.
  void ExpectEndedChildAfterAbort(const std::string& childLine) {
    const std::string log = TunnelLogLines(machine_);
    const std::string before = LineBefore(log, childLine);
    EXPECT_TRUE(before.find("Norvane adapter did not appear within 20s") != std::string::npos ||
                before.find("aborting connect") != std::string::npos)
        << log;
    ExpectErrors({childLine});
  }

  // The commands run through cmd.exe, started with whichever of the two
  // process calls the engine uses for them.
  void FailCommands(const char* match, std::uint32_t times) {
    // Both process calls get the same rule, so the commands fail whichever call launches them.
    machine_.AddFault(Fault("CreateProcessA", match, times));
    machine_.AddFault(Fault("CreateProcessW", match, times));
  }

  void HideAdaptersFromTheSession() {
    // Limited to norvane.exe, so only the session's adapter listing fails while other programs see
    // the machine as it is.
    sim::FaultRule rule = Fault("GetAdaptersAddresses", "", 0, 8);
    rule.program = "norvane.exe";
    machine_.AddFault(rule);
  }
};

TEST_F(SessionAbortTest, AConfigurationTheCoreRefusesEndsBeforeAnythingRuns) {
  // Swapping the freedom protocol for an unknown one makes the core's check exit with 23, which is
  // logged before the session gives up.
  StartSession(
      Replaced(world_.Config(), R"("protocol": "freedom")", R"("protocol": "no-such-protocol")"));
  ExpectEndedAndUndone();
  ExpectLog({"Xray config validation failed (exit 23)", "Injected Xray config failed validation"});
  ExpectErrors({"VPN Service: Xray config validation failed (exit 23)",
                "Injected Xray config failed validation"});
}

TEST_F(SessionAbortTest, AConfigurationCheckThatHangsIsKilledAtItsBound) {
  // The stalled core never finishes its check, so the session must kill it at its 15000 ms bound.
  machine_.PlaceStalledCore();
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectLog({"Xray config validation timed out after 15000ms; the check was killed",
             "Injected Xray config failed validation"});
}

TEST_F(SessionAbortTest, XrayThatCannotStart) {
  // Matches only the launch whose command line has the quoted xray.exe path followed by -config,
  // and fails it once.
  machine_.AddFault(Fault("CreateProcessA", "xray.exe\" -config", 1));
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectErrors({"Failed to start Xray for VPN"});
}

TEST_F(SessionAbortTest, Tun2SocksThatCannotStartTakesXrayDown) {
  // Xray starts and is logged as started before tun2socks fails. The failure must also take the
  // running Xray down, which ExpectEndedAndUndone checks through the leftovers.
  machine_.AddFault(Fault("CreateProcessA", "tun2socks.exe\" -device", 1));
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectErrors({"VPN Service: Xray started successfully",
                "VPN Service: Failed to launch tun2socks. Error code: 5",
                "VPN Service: Make sure the application is running as Administrator!",
                "Failed to start Tun2Socks"});
}

TEST_F(SessionAbortTest, AnAdapterNeverListedEndsTheWaitAfterTwentySeconds) {
  HideAdaptersFromTheSession();
  StartSession(world_.Config());
  // The probe goes through the session's SOCKS port, and while the adapter wait is still going it
  // returns -1.
  ASSERT_TRUE(host_.AwaitError("VPN Service: Waiting for Norvane adapter...")) << Diagnostics();
  // No probe while the tunnel is not ready.
  EXPECT_EQ(
      host_.Command("delay http://127.0.0.4:" + std::to_string(world_.internet().port()) + "/"),
      "delay -1");
  ExpectEndedAndUndone();
  ExpectLog({"Norvane adapter did not appear within 20s"});
  ExpectErrors({"VPN Service: Waiting for Norvane adapter...",
                "VPN Service: Norvane adapter did not appear in time"});
}

TEST_F(SessionAbortTest, XrayEndingBeforeTheAdapterAppears) {
  HideAdaptersFromTheSession();
  StartSession(world_.Config());
  ASSERT_TRUE(host_.AwaitError("VPN Service: Waiting for Norvane adapter...")) << Diagnostics();
  // The sim's processes are host processes, so SIGKILL by pid ends them.
  for (const std::uint32_t pid : machine_.RunningProcesses(L"xray.exe")) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ExpectEndedAndUndone();
  ExpectErrors({"VPN Service: Xray exited before Norvane adapter appeared",
                "VPN Service: Norvane adapter did not appear in time"});
  ExpectLog({"Norvane adapter did not appear within 20s"});
}

TEST_F(SessionAbortTest, XrayEndingAtItsStartIsNamedWithItsLastLine) {
  // Another program holds the address of the core's statistics API.
  const Listener other(world_.apiPort());
  // The core cannot listen on the API port it is given, so it exits with 255 and its last output
  // line names that port.
  ASSERT_TRUE(other.listening());
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectEndedChildAfterAbort(
      "Xray exited with code 255, last output: Failed to start "
      "v2ray.com/core/app/proxyman/inbound: failed to listen TCP on " +
      std::to_string(world_.apiPort()));
  ExpectLog({"bind: address already in use"});
}

// Both the tag and the protocol are replaced, so the config keeps its shape but offers HTTP where
// the SOCKS inbound was.
TEST_F(SessionAbortTest, Tun2SocksEndingBeforeTheDefaultRouteIsNamedWithItsLastLine) {
  // Without a SOCKS inbound tun2socks is pointed at a port where none
  // answers.
  StartSession(Replaced(Replaced(world_.Config(), R"("tag": "socks-in")", R"("tag": "http-in")"),
                        R"("protocol": "socks")", R"("protocol": "http")"));
  ExpectEndedAndUndone();
  ExpectEndedChildAfterAbort(
      "Tun2Socks exited with code 1, last output: level=fatal msg=\"proxy socks5://127.0.0.1:");
  ExpectLog({"Tun2Socks exited with code 1", "does not answer a SOCKS5 greeting\""});
}

TEST_F(SessionAbortTest, AnAddressThatDoesNotStickAfterItsRetry) {
  // Two failures cover the first set address and its one retry, so the address is still missing
  // afterwards.
  FailCommands("set address", 2);
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectLog({"ERROR: Norvane adapter missing 10.0.85.2 after set address", "diag: "});
}

TEST_F(SessionAbortTest, AServerAddressThatIsNotExtracted) {
  StartSession(Replaced(world_.Config(), R"("address": "127.0.0.3")", R"("address": "127.0.0.1")"));
  ExpectEndedAndUndone();
  ExpectLog({"WARNING: could not extract server address from config",
             "ERROR: server bypass incomplete \u2014 aborting connect", "diag: "});
}

TEST_F(SessionAbortTest, AServerNameThatDoesNotResolve) {
  // The name is not in the machine's name table, so resolving it fails and the bypass is
  // incomplete.
  StartSession(Replaced(world_.Config(), R"("address": "127.0.0.3")",
                        R"("address": "nowhere.norvane.test")"));
  ExpectEndedAndUndone();
  ExpectLog({"ERROR: could not resolve VPN server address: nowhere.norvane.test",
             "ERROR: server bypass incomplete \u2014 aborting connect"});
}

TEST_F(SessionAbortTest, AMachineWithoutPhysicalGateway) {
  // Removes every route with mask 0, that is every default route, so no physical gateway can be
  // found.
  ASSERT_EQ(sim::Transact([](sim::Transaction& transaction) {
              std::erase_if(transaction.Get<sim::Network>().ipv4Routes,
                            [](const sim::Ipv4Route& route) { return route.mask == 0; });
              return sim::kTransactionSucceeded;
            }),
            sim::kTransactionSucceeded);
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectLog({"ERROR: could not detect physical gateway (bypass routes skipped)",
             "ERROR: server bypass incomplete \u2014 aborting connect"});
}

TEST_F(SessionAbortTest, ADefaultRouteThatDoesNotWinAfterItsRetry) {
  // Two failures cover the first add of the default route and its retry.
  FailCommands("add route 0.0.0.0/0", 2);
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectLog({"WARNING: default route missing/losing after first netsh add \u2014 retrying",
             "ERROR: IPv4 default via Norvane not winning \u2014 aborting connect", "diag: "});
}

TEST_F(SessionAbortTest, XrayEndingWhileTheTunnelRuns) {
  StartSession(world_.Config());
  // Waits until the tunnel is ready, so Xray ends while the tunnel runs rather than during setup.
  ASSERT_TRUE(host_.AwaitReady()) << Diagnostics();
  for (const std::uint32_t pid : machine_.RunningProcesses(L"xray.exe")) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ExpectEndedAndUndone();
  ExpectLog({"Norvane tunnel ready (default route verified)", "Xray process exited unexpectedly"});
}

TEST_F(SessionAbortTest, Tun2SocksEndingWhileTheTunnelRuns) {
  // The trigger path reaches tun2socks through the environment before the start. Writing the file
  // once the tunnel is ready makes tun2socks end.
  const std::string trigger = world_.ConfigFile("") + ".end";
  host_.Command("env NORVANE_TUN2SOCKS_EXIT_WHEN=" + trigger);
  StartSession(world_.Config());
  ASSERT_TRUE(host_.AwaitReady()) << Diagnostics();
  std::ofstream(trigger).put('\n');
  ExpectEndedAndUndone();
  ExpectLog({"Norvane tunnel ready (default route verified)",
             "[tun2socks stderr] level=fatal msg=\"[STACK] device closed unexpectedly\"",
             "Tun2Socks process exited unexpectedly"});
  ExpectErrors({"Tun2Socks process exited unexpectedly"});
}

TEST_F(SessionAbortTest, Tun2SocksFailingAtItsStart) {
  // Set before the start, so tun2socks fails during its own start.
  host_.Command("env NORVANE_TUN2SOCKS_FAIL=start");
  StartSession(world_.Config());
  ExpectEndedAndUndone();
  ExpectLog({"[tun2socks stderr] level=fatal msg=\"failed to start: the test asked for it\""});
}

}  // namespace
}  // namespace norvane::test
