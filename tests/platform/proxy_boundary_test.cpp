// The calls proxy-only mode makes beyond the VPN engine's, on both hosts:
// WinINet's per-connection options, sockets bound on 127.0.0.1, the shell
// folders and temporary folders, the environment children inherit, and
// WinHttpCrackUrl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/toolhelp.h"
#include "platform/winhttp.h"
#include "platform/wininet.h"
#include "platform/winsock.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::RunToEnd;
using norvane::test::TestChildLine;

// Holds one field per option Query asks for, in the order of its option array: flags, proxy
// server, bypass list and auto-config URL.
struct Options {
  std::uint32_t flags = 0;
  std::wstring server;
  std::wstring bypass;
  std::wstring autoconfig;
};

// The flags and the proxy server; the others are only read.

bool Query(Options* out, std::uint32_t* error = nullptr) {
  // All four options are asked for at once, for the default connection given by the null handle.
  // size is that of the list struct only, because the strings come back as separately allocated
  // buffers.
  platform::InternetPerConnOption options[4];
  options[0].dwOption = platform::kInternetPerConnFlags;
  options[1].dwOption = platform::kInternetPerConnProxyServer;
  options[2].dwOption = platform::kInternetPerConnProxyBypass;
  options[3].dwOption = platform::kInternetPerConnAutoconfigUrl;
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 4;
  list.pOptions = options;
  std::uint32_t size = sizeof list;
  if (!platform::InternetQueryOptionW(nullptr, platform::kInternetOptionPerConnectionOption, &list,
                                      &size)) {
    // error is filled only on failure and only when a pointer is given. out is then left
    // untouched.
    if (error != nullptr) *error = platform::GetLastError();
    return false;
  }
  out->flags = options[0].Value.dwValue;
  // Each returned string is copied into out and then released with GlobalFree, which returns null
  // on success. A null string leaves its field empty.
  for (const auto& [text, option] :
       {std::pair{&out->server, &options[1]}, std::pair{&out->bypass, &options[2]},
        std::pair{&out->autoconfig, &options[3]}}) {
    // Clearing first keeps a value from an earlier Query from surviving a null result.
    text->clear();
    if (option->Value.pszValue != nullptr) {
      *text = option->Value.pszValue;
      EXPECT_EQ(platform::GlobalFree(option->Value.pszValue), nullptr);
    }
  }
  return true;
}

// server is copied because the option takes a non-const pointer, and the copy lives until
// InternetSetOptionW returns. Only the flags and the server are written, so Set(before) restores
// just those two.
bool Set(const Options& wanted) {
  std::wstring server = wanted.server;
  platform::InternetPerConnOption options[2];
  options[0].dwOption = platform::kInternetPerConnFlags;
  options[0].Value.dwValue = wanted.flags;
  options[1].dwOption = platform::kInternetPerConnProxyServer;
  options[1].Value.pszValue = server.data();
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 2;
  list.pOptions = options;
  return platform::InternetSetOptionW(nullptr, platform::kInternetOptionPerConnectionOption, &list,
                                      sizeof list);
}

class ProxyBoundaryTest : public ::testing::Test {
 protected:
  norvane::test::TestMachine machine_;
};

// What Wine implements of the options: whether a proxy is used (Wine reports
// the flags without PROXY_TYPE_DIRECT) and one proxy for every scheme.
// Bypass lists, auto-config URLs, automatic detection and the refresh
// notification run on the sim only (tests/platform/sim_proxy_test.cpp).
TEST_F(ProxyBoundaryTest, PerConnectionOptionsAreWrittenAndReadBack) {
  // The current settings are saved so they can be written back after the loop.
  Options before;
  ASSERT_TRUE(Query(&before));
  // manual turns the proxy on. direct keeps the same server but turns it off, so the server must
  // still read back while unused.
  const Options manual{platform::kProxyTypeDirect | platform::kProxyTypeProxy,
                       L"proxy.example:8080", L"", L""};
  const Options direct{platform::kProxyTypeDirect, L"proxy.example:8080", L"", L""};
  for (const Options& wanted : {manual, direct}) {
    ASSERT_TRUE(Set(wanted));
    // kInternetOptionSettingsChanged makes WinINet reload the settings before they are read back.
    EXPECT_TRUE(platform::InternetSetOptionW(nullptr, platform::kInternetOptionSettingsChanged,
                                             nullptr, 0));
    Options read;
    ASSERT_TRUE(Query(&read));
    // Only the proxy bit is compared; the direct bit is not, for the reason given above.
    EXPECT_EQ(read.flags & platform::kProxyTypeProxy, wanted.flags & platform::kProxyTypeProxy);
    EXPECT_EQ(read.server, wanted.server);
  }
  EXPECT_TRUE(Set(before));
}

TEST_F(ProxyBoundaryTest, PerConnectionListInATooSmallBufferIsRefused) {
  platform::InternetPerConnOption option;
  option.dwOption = platform::kInternetPerConnFlags;
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 1;
  list.pOptions = &option;
  // size is one byte short of the list struct, so the query must fail with
  // kErrorInsufficientBuffer.
  std::uint32_t size = sizeof list - 1;
  EXPECT_FALSE(platform::InternetQueryOptionW(nullptr, platform::kInternetOptionPerConnectionOption,
                                              &list, &size));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
}

// A socket bound without options, for as long as the object lives.
class Bound {
 public:
  // Port 0 lets the stack pick a free port. The bind result and the Winsock error are kept so a
  // test can check a failed bind rather than the constructor asserting.
  explicit Bound(std::uint16_t port) {
    socket_ = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    platform::SockaddrIn address;
    address.sin_port = platform::PortInNetworkOrder(port);
    platform::inet_pton(platform::kAfInet, "127.0.0.1", &address.sin_addr);
    result_ =
        platform::bind(socket_, reinterpret_cast<platform::Sockaddr*>(&address), sizeof address);
    // error_ stays 0 on success, so a nonzero value always comes from bind.
    error_ = result_ == 0 ? 0 : platform::WSAGetLastError();
  }
  // The socket is closed even when bind failed.
  ~Bound() { platform::closesocket(socket_); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  int result() const { return result_; }
  int error() const { return error_; }
  // getsockname reports the port actually bound, which is how a request for port 0 learns its
  // port. 0 is returned if the query fails.
  std::uint16_t Port() const {
    platform::SockaddrIn address;
    int length = sizeof address;
    if (platform::getsockname(socket_, reinterpret_cast<platform::Sockaddr*>(&address), &length) !=
        0) {
      return 0;
    }
    return platform::PortFromNetworkOrder(address.sin_port);
  }

 private:
  platform::Socket socket_ = platform::kInvalidSocket;
  int result_ = -1;
  int error_ = 0;
};

TEST_F(ProxyBoundaryTest, SocketsNeedWinsockAndABoundPortRefusesAnotherBind) {
  platform::WsaData data;
  // WSAStartup must come before any socket call. WSACleanup is checked after the inner block ends,
  // so both Bound sockets are already closed.
  ASSERT_EQ(platform::WSAStartup(platform::kWinsockVersion22, &data), 0);
  {
    const Bound chosen(0);
    ASSERT_EQ(chosen.result(), 0);
    const std::uint16_t port = chosen.Port();
    EXPECT_NE(port, 0);
    // Binding the same address and port a second time, without reuse options, fails with
    // kWsaEaddrInUse.
    const Bound second(port);
    EXPECT_EQ(second.result(), platform::kSocketError);
    EXPECT_EQ(second.error(), platform::kWsaEaddrInUse);
  }
  EXPECT_EQ(platform::WSACleanup(), 0);
}

TEST_F(ProxyBoundaryTest, ShellFoldersInBothCodeForms) {
  // For each folder the ANSI result, converted, must equal the wide one, and the wide path must
  // start with a drive letter: for "C:\\x", substr(1, 2) is ":\\".
  for (const int csidl : {platform::kCsidlAppdata, platform::kCsidlLocalAppdata,
                          platform::kCsidlProgramFiles, platform::kCsidlCommonAppdata}) {
    char ansi[platform::kMaxPath] = {};
    wchar_t wide[platform::kMaxPath] = {};
    ASSERT_EQ(platform::SHGetFolderPathA(csidl, platform::kShgfpTypeCurrent, ansi), platform::kSOk)
        << csidl;
    ASSERT_EQ(platform::SHGetFolderPathW(csidl, platform::kShgfpTypeCurrent, wide), platform::kSOk);
    EXPECT_EQ(platform::AnsiToWide(ansi), std::wstring(wide));
    EXPECT_EQ(std::wstring(wide).substr(1, 2), L":\\") << csidl;
  }
}

TEST_F(ProxyBoundaryTest, TemporaryFolderOfTheAccount) {
  wchar_t legacy[platform::kMaxPath] = {};
  const std::uint32_t length = platform::GetTempPathW(platform::kMaxPath, legacy);
  ASSERT_GT(length, 0u);
  wchar_t current[platform::kMaxPath] = {};
  // GetTempPath2W may be missing on a host. A zero length is then accepted only with
  // kErrorProcNotFound; otherwise the path must end in a backslash.
  const std::uint32_t currentLength = platform::GetTempPath2W(platform::kMaxPath, current);
  if (currentLength == 0) {
    EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);
  } else {
    EXPECT_EQ(std::wstring(current).back(), L'\\');
  }
}

TEST_F(ProxyBoundaryTest, EnvironmentVariableSetHereReachesChildren) {
  // "C:\\assets\\x" is 11 characters. With room, the call returns the length without the
  // terminator. With a 4-character buffer it returns 12, the size needed including the terminator.
  ASSERT_TRUE(platform::SetEnvironmentVariableA("NORVANE_TEST_ASSETS", "C:\\assets\\x"));
  char value[64] = {};
  EXPECT_EQ(platform::GetEnvironmentVariableA("NORVANE_TEST_ASSETS", value, sizeof value), 11u);
  EXPECT_STREQ(value, "C:\\assets\\x");
  EXPECT_EQ(platform::GetEnvironmentVariableA("NORVANE_TEST_ASSETS", value, 4), 12u);
  // The child inherits this process's environment, so test_child's env step prints the value and a
  // newline.
  EXPECT_EQ(RunToEnd(TestChildLine("env NORVANE_TEST_ASSETS")).out, "C:\\assets\\x\n");
  // Passing null deletes the variable, so a later read returns 0 and sets kErrorEnvvarNotFound.
  ASSERT_TRUE(platform::SetEnvironmentVariableA("NORVANE_TEST_ASSETS", nullptr));
  EXPECT_EQ(platform::GetEnvironmentVariableA("NORVANE_TEST_ASSETS", value, sizeof value), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorEnvvarNotFound);
}

// Scheme names match regardless of case but the host keeps its case. Default ports 80 and 443 are
// filled in when none is given, and user and password are dropped from the host. A URL without a
// scheme, an ftp URL, or a port above 65535 is refused.
TEST_F(ProxyBoundaryTest, CrackUrlSplitsHttpAndHttpsUrls) {
  const struct {
    const wchar_t* url;
    bool cracked;
    int scheme;
    const wchar_t* host;
    std::uint16_t port;
    const wchar_t* path;
  } cases[] = {
      {L"http://example.test/a/b?c=1#d", true, platform::kInternetSchemeHttp, L"example.test", 80,
       L"/a/b?c=1#d"},
      {L"HTTPS://Example.test:8443", true, platform::kInternetSchemeHttps, L"Example.test", 8443,
       L""},
      {L"https://user:pw@host.test/x", true, platform::kInternetSchemeHttps, L"host.test", 443,
       L"/x"},
      {L"http://127.0.0.1:8080/", true, platform::kInternetSchemeHttp, L"127.0.0.1", 8080, L"/"},
      {L"example.test/x", false, 0, nullptr, 0, nullptr},
      {L"ftp://example.test/", false, 0, nullptr, 0, nullptr},
      {L"http://example.test:99999/", false, 0, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.url));
    wchar_t host[256] = {};
    wchar_t path[2048] = {};
    // Only host and path buffers are supplied, with their lengths given in characters.
    platform::UrlComponents components;
    components.lpszHostName = host;
    components.dwHostNameLength = 256;
    components.lpszUrlPath = path;
    components.dwUrlPathLength = 2048;
    const bool cracked = platform::WinHttpCrackUrl(c.url, 0, 0, &components);
    ASSERT_EQ(cracked, c.cracked);
    // A refused URL is checked only for the refusal, not for its fields.
    if (!cracked) continue;
    EXPECT_EQ(components.nScheme, c.scheme);
    EXPECT_EQ(std::wstring(host), c.host);
    EXPECT_EQ(components.nPort, c.port);
    EXPECT_EQ(std::wstring(path), c.path);
  }
}

}  // namespace
