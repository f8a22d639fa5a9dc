// A simulated machine for the facade and proxy-only mode: the session tests'
// machine and internet, with the facade's host program as the application
// (tests/support/facade_host.cpp), and readers of the account's system
// proxy and of what a proxy-only session leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/internet_settings.h"
#include "tests/engine/session/session_machine.h"

namespace norvane::test {

// Where proxy-only mode writes its configuration files.
inline constexpr wchar_t kProxyTempFolder[] = L"C:\\Users\\me\\AppData\\Local\\Temp\\tavilo";
inline constexpr wchar_t kProxyBackupFile[] =
    L"C:\\Users\\me\\AppData\\Local\\Norvane\\system_proxy_restore.v1";
inline constexpr char kBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*";

// A port held on 127.0.0.1 by this test program (bound and listening) for
// as long as the object lives; 0 when it could not be taken.
class HeldLoopbackPort {
 public:
  explicit HeldLoopbackPort(int port);
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The account's options as a user sees them.
struct AccountProxy {
  std::uint32_t flags = 0;
  std::string server;
  std::string bypass;
  std::string autoconfigUrl;
  // Whether programs were told of the last change.
  bool told = false;
  bool operator==(const AccountProxy&) const = default;
};
void PrintTo(const AccountProxy& proxy, std::ostream* out);

AccountProxy ReadAccountProxy(
    platform::sim::Account account = platform::sim::Account::kDesktopUser);
void SeedAccountProxy(const AccountProxy& proxy,
                      platform::sim::Account account = platform::sim::Account::kDesktopUser);

// The seeds the tests restore: a PAC file, a manual proxy, direct.
std::vector<AccountProxy> SeededProxies();

// The number after " name=" in a status line; 0 without one.
std::uint64_t StatusNumber(const std::string& status, const std::string& name);

// The application is the facade's host, each test holds the default API
// port so that cores of tests running at once never share it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The host's progress lines, for failures.
  std::string Diagnostics();
  // The configuration written to a host file.
  std::string ConfigFile(const std::string& text) const { return world_.ConfigFile(text); }
  // A user's proxy-only configuration: a SOCKS inbound tagged "in_proxy" on
  // the world's SOCKS port, the proxy server as outbound "proxy", and the
  // members given (",\n  \"api\": {...}").
  std::string ProxyConfig(const std::string& members = "", int socksPort = 0) const;
  // A proxy-only start of the text; the answer after "start ".
  std::string StartProxy(const std::string& text);
  // GET from the internet's server through the SOCKS port.
  bool FetchThrough(int socksPort, std::string* error);
  // The proxy-only session's configuration files that remain.
  int ProxyTempFiles() const;

  SessionMachine machine_;
  HeldLoopbackPort defaultApi_{10085};
  CoreWorld world_;
  std::unique_ptr<SessionHost> host_ = std::make_unique<SessionHost>(machine_);
};

}  // namespace norvane::test
