// Proxy-only mode's delay probes through the real core: a temporary xray of
// a configuration for each probe, several at once beside a live session, and
// the probe of the connected server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "tests/facade/facade_machine.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;

// Accepts connections on 127.0.0.4 and never answers.
class SilentServer {
 public:
  SilentServer() {
    port_ = FreeLoopbackPort();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.4", &address.sin_addr);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~SilentServer() { ::close(fd_); }
  bool listening() const { return listening_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

// How many processes of the machine ran xray.exe so far.
int XrayStarts() {
  int started = 0;
  for (const sim::ProcessRow& row : sim::Read<sim::ProcessTable>().rows) {
    // The length check keeps substr from throwing on images shorter than eight characters; the
    // match is case-sensitive, and each true comparison adds 1.
    started += row.image.size() >= 8 && row.image.substr(row.image.size() - 8) == L"xray.exe";
  }
  return started;
}

class ServerDelayTest : public FacadeTest {
 protected:
  std::string Url(int port = 0) const {
    return "http://127.0.0.4:" + std::to_string(port != 0 ? port : world_.internet().port()) + "/";
  }
  int Delay(const std::string& config, const std::string& url) {
    const std::string answer =
        host_->Command("server-delay " + ConfigFile(config) + " " + url, "server-delay");
    // An empty answer, meaning no reply starting with server-delay, becomes -2 so it fails both
    // the -1 and the at-least-1 expectations; otherwise substr(13) skips "server-delay " and stoi
    // reads the delay.
    return answer.empty() ? -2 : std::stoi(answer.substr(13));
  }
};

TEST_F(ServerDelayTest, ATemporaryCoreMeasuresAWorkingServerAndNotADeadOrSilentOne) {
  EXPECT_GE(Delay(ProxyConfig(), Url()), 1) << Diagnostics();
  EXPECT_EQ(host_->Command("env XRAY_LOCATION_ASSET"), "env C:\\Program Files\\Norvane\\xray");
  const SilentServer silent;
  ASSERT_TRUE(silent.listening());
  EXPECT_EQ(Delay(ProxyConfig(), Url(silent.port())), -1);
  std::string dead = ProxyConfig();
  const std::string serverPort = std::to_string(world_.server().port());
  // Only the first occurrence of the server's port text is replaced, pointing the outbound at a
  // free port where nothing listens.
  dead.replace(dead.find(serverPort), serverPort.size(), std::to_string(FreeLoopbackPort()));
  EXPECT_EQ(Delay(dead, Url()), -1);
  EXPECT_EQ(ProxyTempFiles(), 0);
  EXPECT_TRUE(machine_.RunningProcesses(L"xray.exe").empty());
}

TEST_F(ServerDelayTest, ProbesThatStartNothingOrCannotStartTheirCore) {
  EXPECT_EQ(Delay("{\"inbounds\": [", Url()), -1);
  EXPECT_EQ(Delay(R"({"inbounds": [{"tag": "in_proxy", "port": 12345678901}]})", Url()), -1);
  // Neither the unparsable JSON nor the port beyond any 16-bit value got as far as starting xray,
  // and the asset variable is still unset.
  EXPECT_EQ(XrayStarts(), 0);
  EXPECT_EQ(host_->Command("env XRAY_LOCATION_ASSET"), "env -");
  sim::FaultRule refused;
  refused.call = "CreateProcessA";
  refused.match = "xray.exe\" -config";
  refused.error = platform::kErrorAccessDenied;
  machine_.AddFault(refused);
  EXPECT_EQ(Delay(ProxyConfig(), Url()), -1);
  // After a probe that reached CreateProcessA, even a refused one, the asset location is set.
  EXPECT_EQ(host_->Command("env XRAY_LOCATION_ASSET"), "env C:\\Program Files\\Norvane\\xray");
  EXPECT_EQ(ProxyTempFiles(), 0);
}

// Probes of the session's own configuration run beside it: each gets ports
// of its own, and the session keeps its API and its SOCKS port.
TEST_F(ServerDelayTest, SeveralProbesAtOnceBesideALiveSession) {
  ASSERT_EQ(StartProxy(ProxyConfig()), "ok") << Diagnostics();
  ASSERT_NE(host_->AwaitStatus("ready=1").find("ready=1"), std::string::npos) << Diagnostics();
  const std::string answer =
      host_->Command("server-delays 3 " + ConfigFile(ProxyConfig()) + " " + Url(), "server-delays");
  ASSERT_EQ(answer.rfind("server-delays ", 0), 0u) << Diagnostics();
  std::istringstream delays(answer.substr(14));
  // substr(14) skips "server-delays "; each parsed delay must be at least 1, and the check inside
  // the loop fails on a fourth number.
  for (int delay = 0, probes = 0; delays >> delay; ++probes) {
    EXPECT_GE(delay, 1) << answer << Diagnostics();
    EXPECT_LT(probes, 3);
  }
  EXPECT_GE(std::stoi(host_->Command("delay " + Url()).substr(6)), 1);
  std::string error;
  ASSERT_TRUE(FetchThrough(world_.socksPort(), &error)) << error;
  std::string status;
  for (int poll = 0; poll < 50 && StatusNumber(status, "up") == 0; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = host_->Command("status");
  }
  EXPECT_GT(StatusNumber(status, "up"), 0u) << status;
  // Only the session's own xray is still running, so each probe's temporary core has ended by now.
  EXPECT_EQ(machine_.RunningProcesses(L"xray.exe").size(), 1u);
  host_->Command("stop", "stopped");
  EXPECT_EQ(ProxyTempFiles(), 0);
}

TEST_F(ServerDelayTest, TheConnectedServerIsProbedOnlyWhileASessionRuns) {
  sim::FaultRule watch;
  watch.call = "WinHttpOpen";
  watch.fromCall = 1000;
  machine_.AddFault(watch);
  EXPECT_EQ(host_->Command("delay " + Url()), "delay -1");
  // The rule serves as a counter here: its seen count of 0 shows the delay command made no
  // WinHttpOpen call while no session ran.
  EXPECT_EQ(sim::Read<sim::FaultRules>().rules.at(0).seen, 0u);
}

}  // namespace
}  // namespace norvane::test
