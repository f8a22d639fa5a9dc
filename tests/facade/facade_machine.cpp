/*
 * Provides helpers for facade tests. A loopback port can be held with a POSIX socket. Per-account
 * proxy settings of the simulated machine are read and seeded through sim transactions. Numbers
 * are pulled out of status lines. The FacadeTest fixture builds proxy-only configurations, sends
 * start-proxy commands to the host program, fetches through a SOCKS port and counts leftover
 * temporary configuration files.
 */
#include "tests/facade/facade_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace norvane::test {

namespace sim = platform::sim;

HeldLoopbackPort::HeldLoopbackPort(int port) {
  // SOCK_CLOEXEC closes the descriptor on exec, so processes the tests start do not inherit the
  // held port.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // port_ becomes the port only if both bind and listen succeed. Otherwise it stays 0 while the
  // descriptor is still closed by the destructor. If socket() failed, fd_ is -1 and bind fails
  // too.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd_, 8) == 0) {
    port_ = port;
  }
}

HeldLoopbackPort::~HeldLoopbackPort() {
  // A descriptor of -1 from a failed socket() is skipped.
  if (fd_ >= 0) ::close(fd_);
}

// Lets googletest print an AccountProxy by field in failure messages instead of as raw bytes.
void PrintTo(const AccountProxy& proxy, std::ostream* out) {
  *out << "flags=" << proxy.flags << " server=" << proxy.server << " bypass=" << proxy.bypass
       << " url=" << proxy.autoconfigUrl << " told=" << proxy.told;
}

AccountProxy ReadAccountProxy(sim::Account account) {
  // told is true only when both the announced and the refreshed counters have caught up with the
  // change counter.
  const sim::ProxySettings settings = sim::Read<sim::InternetSettings>().For(account);
  return {settings.flags, sim::Utf8FromWide(settings.proxyServer),
          sim::Utf8FromWide(settings.proxyBypass), sim::Utf8FromWide(settings.autoconfigUrl),
          settings.announced == settings.changes && settings.refreshed == settings.changes};
}

void SeedAccountProxy(const AccountProxy& proxy, sim::Account account) {
  // One transaction writes every field together. Bumping changes and setting announced and
  // refreshed to it makes ReadAccountProxy report told as true for the seed.
  ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
              sim::ProxySettings& settings = transaction.Get<sim::InternetSettings>().For(account);
              settings.flags = proxy.flags;
              settings.proxyServer = sim::WideFromUtf8(proxy.server);
              settings.proxyBypass = sim::WideFromUtf8(proxy.bypass);
              settings.autoconfigUrl = sim::WideFromUtf8(proxy.autoconfigUrl);
              ++settings.changes;
              settings.announced = settings.changes;
              settings.refreshed = settings.changes;
              return sim::kTransactionSucceeded;
            }),
            sim::kTransactionSucceeded);
}

std::vector<AccountProxy> SeededProxies() {
  return {
      {5, "", "", "http://wpad.norvane.test/proxy.pac", true},
      {3, "http=proxy.norvane.test:3128;https=proxy.norvane.test:3129", "<local>", "", true},
      {1, "", "", "", true},
  };
}

// Only a name preceded by a space is found. For example, name "api" in "ok socks=1080 api=17"
// matches " api=", the text after the 5-character key is "17", and stoull returns 17. A status
// beginning with "api=" gives 0, and a key followed by no digits makes stoull throw.
std::uint64_t StatusNumber(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(" " + name + "=");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 2));
}

void FacadeTest::SetUp() {
  // A world that failed to build or a host that never started stops the test here, before its body
  // runs.
  ASSERT_TRUE(world_.ok()) << world_.error();
  ASSERT_TRUE(host_->started());
}

std::string FacadeTest::Diagnostics() {
  return host_->ErrorText();
}

// A socksPort of 0 means the world's SOCKS port. members is inserted after the outbounds array and
// before the closing brace, so it must begin with a comma.
std::string FacadeTest::ProxyConfig(const std::string& members, int socksPort) const {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socksPort != 0 ? socksPort : world_.socksPort()) + R"(,
                "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [)" +
         world_.server().ClientOutbound("proxy") +
         R"(, {"tag": "direct", "protocol": "freedom"}])" + members + "\n}\n";
}

std::string FacadeTest::StartProxy(const std::string& text) {
  const std::string answer = host_->Command("start-proxy " + ConfigFile(text), "start");
  // Drops the 6-character "start " prefix, so "start ok" gives "ok". An answer of 6 characters or
  // fewer is returned whole.
  return answer.size() > 6 ? answer.substr(6) : answer;
}

bool FacadeTest::FetchThrough(int socksPort, std::string* error) {
  std::string body;
  if (!HttpGetViaSocks(socksPort, world_.internet().address(), world_.internet().port(), &body,
                       error)) {
    return false;
  }
  // A transport failure returns the error set by HttpGetViaSocks. A wrong body returns false with
  // the body in the error.
  if (body == world_.internet().Body()) return true;
  *error = "unexpected body: " + body;
  return false;
}

int FacadeTest::ProxyTempFiles() const {
  int files = 0;
  std::error_code error;
  // The error_code overload turns a missing folder into zero files instead of an exception. Only
  // regular files are counted.
  for (const auto& entry :
       std::filesystem::directory_iterator(machine_.HostPath(kProxyTempFolder), error)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  return files;
}

}  // namespace norvane::test
