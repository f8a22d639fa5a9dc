// The delay probe through a SOCKS port, and the sim's WinHTTP under it,
// against a stub on 127.0.0.6 that records what reaches it: the SOCKS4
// CONNECT target when it acts as the proxy, and the request line and headers
// it answers as the server behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/delay_probe.h"
#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "platform/winhttp.h"
#include "tests/support/proxy_core.h"
#include "tests/support/test_machine.h"

namespace norvane::test {
namespace {

// The one address both helpers serve on. SetUp maps the name stub.test to it and Forwarder dials
// it, so the probe reaches the stub only through that name or this literal.
constexpr char kStubAddress[] = "127.0.0.6";

// Answers each connection: as a SOCKS4 proxy first when `socks` is set
// (recording the CONNECT target), then as the HTTP server behind it with the
// status line given, or by closing when `refuse` is set.
class ProbeStub {
 public:
  ProbeStub(bool socks, std::string statusLine, bool refuse = false)
      : socks_(socks), statusLine_(std::move(statusLine)), refuse_(refuse) {
    port_ = FreeLoopbackPort();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, kStubAddress, &address.sin_addr);
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  // stopping_ is set before the listener is shut down. The accept the thread is blocked in then
  // fails, the loop sees the flag and returns, and join waits for that exit.
  ~ProbeStub() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  bool listening() const { return listening_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // Returns copies under the lock because the serving thread appends to these vectors while a test
  // reads them.
  std::vector<std::string> Targets() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  std::vector<std::string> Requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time on this thread. A refusing stub closes each connection at
  // once. A SOCKS stub answers HTTP only after a handshake that passed, so a bad handshake leaves
  // nothing in requests_.
  void Serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (!refuse_ && (!socks_ || Handshake(connection))) Answer(connection);
      ::close(connection);
    }
  }

  // MSG_WAITALL makes recv wait for all count bytes, so a short read from a peer that closed early
  // returns false.
  static bool Read(int fd, std::size_t count, std::string* bytes) {
    bytes->resize(count);
    return ::recv(fd, bytes->data(), count, MSG_WAITALL) == static_cast<ssize_t>(count);
  }

  // SOCKS version 4, as WinHTTP speaks it: the resolved IPv4 address and
  // an empty user id.
  bool Handshake(int fd) {
    // The first eight bytes hold two fixed leading bytes, then the port in bytes 2 and 3 (high
    // byte first), then the IPv4 address in bytes 4 to 7. The single byte after them must be zero.
    std::string bytes;
    if (!Read(fd, 8, &bytes) || bytes[0] != '\x04' || bytes[1] != '\x01') return false;
    std::string user;
    if (!Read(fd, 1, &user) || user != std::string(1, '\0')) return false;
    // Bytes are widened through unsigned char so values above 127 print as 128 to 255, not as
    // negative numbers. For port bytes 0x1F and 0x90 the target ends in ":8080", since 31 * 256 +
    // 144 = 8080.
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." +
                         std::to_string(byte(6)) + "." + std::to_string(byte(7)) + ":" +
                         std::to_string(byte(2) * 256 + byte(3)));
    }
    ::send(fd, "\x00\x5a\x00\x00\x00\x00\x00\x00", 8, MSG_NOSIGNAL);
    // Only after the fixed eight-byte reply is sent does Serve answer the HTTP request on the same
    // connection.
    return true;
  }

  // Reads one byte at a time so nothing past the blank line that ends the head is consumed, and
  // any body is left unread. A peer that closes early still has whatever head arrived recorded.
  void Answer(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
    }
    // Content-Length 0 lets the client finish reading without waiting for the connection to close.
    // With statusLine_ "garbage" the client gets a response that is not HTTP.
    const std::string response = statusLine_ + "\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }

  const bool socks_;
  const std::string statusLine_;
  const bool refuse_;
  int port_ = 0;
  int listener_ = -1;
  bool listening_ = false;
  // Atomic because the destructor writes it on the test's thread while Serve reads it on the
  // stub's thread.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A SOCKS port on 127.0.0.1 that the probe reaches: the stub on
// 127.0.0.6 is reached through a name the machine resolves.
class DelayProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim::Transact([](platform::sim::Transaction& transaction) {
      platform::sim::SetHostAddresses(transaction.Get<platform::sim::NameTable>(), "stub.test",
                                      {*platform::sim::ParseIpv4(kStubAddress)});
      return platform::sim::kTransactionSucceeded;
    });
  }
  TestMachine machine_;
};

// The probe names 127.0.0.1 as its proxy; the stub listens on 127.0.0.6. A
// small forwarder on 127.0.0.1 joins the two, byte for byte.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t to) : to_(to) {
    port_ = FreeLoopbackPort();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down and closing the listener makes the blocked accept fail. That ends the loop in
  // Serve, so join returns.
  ~Forwarder() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  void Serve() {
    // Handles one client at a time. The loop ends when accept returns a negative value, as it does
    // once the destructor closes the listener.
    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(to_);
      ::inet_pton(AF_INET, kStubAddress, &address.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The reply direction runs on its own thread while this thread copies the request
        // direction, and both end before the sockets close. When connect fails the client is
        // simply closed, which the probe sees as a proxy that hung up.
        std::thread back([client, server] { Pipe(server, client); });
        Pipe(client, server);
        back.join();
      }
      ::close(server);
      ::close(client);
    }
  }
  // Copies until the source reports end of file or an error, then half-closes the destination for
  // writing. The far side then sees end of file and its own Pipe loop can finish.
  static void Pipe(int from, int to) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(from, buffer, sizeof buffer, 0)) > 0;) {
      ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t to_;
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

// The watch rule counts WinHttpOpen calls in its seen field. A count of zero shows that port 0
// makes the probe return -1 before it opens any WinHTTP session.
TEST_F(DelayProbeTest, PortZeroProbesNothing) {
  platform::sim::FaultRule watch;
  watch.call = "WinHttpOpen";
  watch.fromCall = 1000;
  ASSERT_TRUE(platform::sim::AddFaultRule(watch));
  EXPECT_EQ(MeasureDelayViaSocks(0, "http://stub.test/"), -1);
  const auto rules = platform::sim::Read<platform::sim::FaultRules>().rules;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].seen, 0u);
}

TEST_F(DelayProbeTest, ARequestThroughTheSocksPortAndWhatReachesTheServer) {
  struct Case {
    const char* url;
    const char* status;
    int result;  // 1 for any delay, -1 for a failure
    const char* target;
    const char* requestLine;
    const char* host;
  };
  // Each row holds the probed URL, the stub's status line, the expected sign of the result, the
  // SOCKS target the stub records, the request's first line and a Host header text. A null field
  // means nothing of that kind is expected, and the loop compares it as an empty string. The CRLF
  // after "Host: stub.test" checks that no port follows the name on the default port 80. A URL
  // without a scheme is expected to reach port 443, while a bad port or an uppercase scheme
  // reaches nothing.
  const Case cases[] = {
      {"http://stub.test:8080/a/b?c=1", "HTTP/1.1 200 OK", 1, "127.0.0.6:8080",
       "HEAD /a/b?c=1 HTTP/1.1", "Host: stub.test:8080"},
      {"http://stub.test", "HTTP/1.1 404 Not Found", 1, "127.0.0.6:80", "HEAD / HTTP/1.1",
       "Host: stub.test\r\n"},
      {"http://127.0.0.6:81/", "HTTP/1.0 500 Oops", 1, "127.0.0.6:81", "HEAD / HTTP/1.1",
       "Host: 127.0.0.6:81"},
      // The sim has no TLS: the connection is made, the request fails.
      {"stub.test", "", -1, "127.0.0.6:443", nullptr, nullptr},
      {"https://stub.test:8443/x", "", -1, "127.0.0.6:8443", nullptr, nullptr},
      {"http://stub.test:abc/", "", -1, nullptr, nullptr, nullptr},
      {"HTTP://stub.test/", "", -1, nullptr, nullptr, nullptr},
      {"http://stub.test/", "garbage", -1, "127.0.0.6:80", "HEAD / HTTP/1.1", nullptr},
      // WinHTTP resolves the name before it asks the proxy.
      {"http://nowhere.test/", "HTTP/1.1 200 OK", -1, nullptr, nullptr, nullptr},
  };
  // A fresh stub and forwarder per row, so the first recorded target and request belong to this
  // row alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ProbeStub stub(true, c.status);
    ASSERT_TRUE(stub.listening());
    Forwarder proxy(stub.port());
    // The probe gets the forwarder's port. The stub behind it, acting as the SOCKS proxy, records
    // the target and then answers the HTTP request itself.
    const int delay = MeasureDelayViaSocks(proxy.port(), c.url);
    if (c.result > 0) {
      EXPECT_GE(delay, 1);
    } else {
      EXPECT_EQ(delay, -1);
    }
    const std::vector<std::string> targets = stub.Targets();
    EXPECT_EQ(targets.empty() ? "" : targets[0], c.target == nullptr ? "" : c.target);
    const std::vector<std::string> requests = stub.Requests();
    const std::string request = requests.empty() ? "" : requests[0];
    if (c.requestLine == nullptr) {
      EXPECT_EQ(request, "");
    } else {
      // rfind at position 0 tests for a prefix, so the request must begin with the expected
      // request line followed by CRLF.
      EXPECT_EQ(request.rfind(std::string(c.requestLine) + "\r\n", 0), 0u) << request;
      EXPECT_NE(request.find("User-Agent: Norvane/1.0\r\n"), std::string::npos) << request;
    }
    if (c.host != nullptr) {
      EXPECT_NE(request.find(c.host), std::string::npos) << request;
    }
  }
}

// The first probe reaches a stub that closes every connection before any handshake. The second
// names a freshly chosen port where nothing listens. Both must yield -1.
TEST_F(DelayProbeTest, AProxyThatRefusesOrIsNotThere) {
  ProbeStub refusing(true, "", true);
  Forwarder proxy(refusing.port());
  EXPECT_EQ(MeasureDelayViaSocks(proxy.port(), "http://stub.test/"), -1);
  EXPECT_EQ(
      MeasureDelayViaSocks(static_cast<std::uint16_t>(FreeLoopbackPort()), "http://stub.test/"),
      -1);
}

// The sim's WinHTTP beyond the probe's use: a direct request, a CERN-type
// proxy, and the handle rules.
TEST_F(DelayProbeTest, SimWinHttpDirectlyThroughACernProxyAndItsHandleRules) {
  // A stub without SOCKS, so the sim's WinHTTP speaks HTTP to it at once, either directly or with
  // the stub acting as a CERN-type proxy.
  ProbeStub server(false, "HTTP/1.1 204 No Content");
  ASSERT_TRUE(server.listening());
  const std::wstring port = std::to_wstring(server.port());
  // The named-proxy string sends HTTP traffic to the stub itself, so the same stub receives the
  // second request in proxy form, with the full URL in its request line.
  const std::wstring cern = L"http=127.0.0.6:" + port;
  struct Case {
    std::uint32_t access;
    const wchar_t* proxy;
    const char* requestLine;
  };
  const Case cases[] = {
      {platform::kWinHttpAccessTypeNoProxy, nullptr, "GET /path HTTP/1.1"},
      {platform::kWinHttpAccessTypeNamedProxy, cern.c_str(), "GET http://stub.test:"},
  };
  for (const Case& c : cases) {
    const platform::HInternet session =
        platform::WinHttpOpen(L"agent", c.access, c.proxy, nullptr, 0);
    ASSERT_NE(session, nullptr);
    const platform::HInternet connect =
        platform::WinHttpConnect(session, L"stub.test", server.port(), 0);
    ASSERT_NE(connect, nullptr);
    // A request opened on the session handle rather than the connect handle is refused, and the
    // last error names the wrong handle type.
    EXPECT_EQ(platform::WinHttpOpenRequest(session, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorWinHttpIncorrectHandleType);
    const platform::HInternet request =
        platform::WinHttpOpenRequest(connect, nullptr, L"/path", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);
    // Receiving before sending is refused with an incorrect-state error. The send and receive that
    // follow on the same handle then succeed.
    EXPECT_FALSE(platform::WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorWinHttpIncorrectHandleState);
    EXPECT_TRUE(platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0))
        << platform::GetLastError();
    EXPECT_TRUE(platform::WinHttpReceiveResponse(request, nullptr)) << platform::GetLastError();
    // Handles close child first. Closing the session a second time then fails with an
    // invalid-handle error.
    for (const platform::HInternet handle : {request, connect, session}) {
      EXPECT_TRUE(platform::WinHttpCloseHandle(handle));
    }
    EXPECT_FALSE(platform::WinHttpCloseHandle(session));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
  }
  // One request per row: the direct one with just the path, and the proxied one with the absolute
  // URL including the stub's port.
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);

  EXPECT_EQ(requests[0].rfind("GET /path HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind(
                "GET http://stub.test:" + std::to_string(server.port()) + "/path HTTP/1.1\r\n", 0),
            0u)
      << requests[1];
}

// A listener that never accepts. The connection completes in its backlog but nothing ever answers,
// so only the receive timeout can end the wait.
TEST_F(DelayProbeTest, SimWinHttpGivesUpAtItsReceiveTimeout) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const int port = FreeLoopbackPort();
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kStubAddress, &address.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  const platform::HInternet session =
      platform::WinHttpOpen(nullptr, platform::kWinHttpAccessTypeNoProxy, nullptr, nullptr, 0);
  const platform::HInternet connect =
      platform::WinHttpConnect(session, L"stub.test", static_cast<std::uint16_t>(port), 0);
  const platform::HInternet request =
      platform::WinHttpOpenRequest(connect, L"HEAD", nullptr, nullptr, nullptr, nullptr, 0);
  // -2 in the third timeout is refused with an invalid-parameter error, before the valid 100 ms
  // values are set.
  EXPECT_FALSE(platform::WinHttpSetTimeouts(request, 100, 100, -2, 100));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  ASSERT_TRUE(platform::WinHttpSetTimeouts(request, 100, 100, 100, 100));
  ASSERT_TRUE(platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  // With 100 ms timeouts the receive gives up with the timeout error rather than waiting on the
  // silent peer.
  EXPECT_FALSE(platform::WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorWinHttpTimeout);
  for (const platform::HInternet handle : {request, connect, session}) {
    platform::WinHttpCloseHandle(handle);
  }
  ::close(silent);
}

}  // namespace
}  // namespace norvane::test
