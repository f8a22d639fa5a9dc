// What only the simulated host shows of proxy-only mode's calls: WinINet's
// options per account with their notifications and norvane-sim's view,
// folders per account, a Windows without GetTempPath2W, and new process
// groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "platform/toolhelp.h"
#include "platform/winhttp.h"
#include "platform/wininet.h"
#include "tests/support/child_run.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"

namespace {

namespace sim = platform::sim;
using norvane::test::Finished;
using norvane::test::RunAs;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::Writable;

class SimProxyTest : public ::testing::Test {
 protected:
  // Runs the sim's command-line tool to completion and returns its output and exit code for the
  // tests to search and compare. The tool's path is first turned into its Windows form and then
  // narrowed to ANSI. The command line starts with the tool's name.
  Finished Sim(const std::string& arguments) {
    const std::string tool = platform::WideToAnsi(sim::WindowsPathOf(NORVANE_SIM_TOOL));
    return RunToEnd("norvane-sim " + arguments, tool.c_str());
  }

  // Writes two per-connection options for the calling account in one call: the flags, set to
  // direct plus proxy, and the given server string. The server is copied into a local wstring
  // because the option takes a mutable pointer, and that copy lives until the call returns.
  // Returns whether the call succeeded.
  static bool SetServer(const wchar_t* server) {
    std::wstring text = server;
    platform::InternetPerConnOption options[2];
    options[0].dwOption = platform::kInternetPerConnFlags;
    options[0].Value.dwValue = platform::kProxyTypeDirect | platform::kProxyTypeProxy;
    options[1].dwOption = platform::kInternetPerConnProxyServer;
    options[1].Value.pszValue = text.data();
    platform::InternetPerConnOptionList list;
    list.dwOptionCount = 2;
    list.pOptions = options;
    return platform::InternetSetOptionW(nullptr, platform::kInternetOptionPerConnectionOption,
                                        &list, sizeof list);
  }

  // Sends an option with no buffer. The tests use this to issue the settings-changed and refresh
  // notifications, which the simulated host counts per account.
  static bool Notify(std::uint32_t option) {
    return platform::InternetSetOptionW(nullptr, option, nullptr, 0);
  }

  // A fresh instance is built before each test body and destroyed after it. Its Exists is used
  // below to check which folders the simulated host holds.
  norvane::test::TestMachine machine_;
};

TEST_F(SimProxyTest, EachAccountHasItsOwnOptionsAndNotifications) {
  const sim::InternetSettings fresh = sim::Read<sim::InternetSettings>();
  // A fresh desktop user starts with direct plus auto-detect. The checks below can therefore tell
  // the flags that SetServer writes apart from the defaults.
  EXPECT_EQ(fresh.desktopUser.flags, platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect);
  ASSERT_TRUE(SetServer(L"socks=localhost:1"));
  {
    // Until the end of this block, calls run as local system. The server and both notifications
    // inside it land on the system account only.
    const RunAs system(sim::kLocalSystem);
    ASSERT_TRUE(SetServer(L"socks=localhost:2"));
    ASSERT_TRUE(Notify(platform::kInternetOptionSettingsChanged));
    ASSERT_TRUE(Notify(platform::kInternetOptionRefresh));
  }
  const sim::InternetSettings settings = sim::Read<sim::InternetSettings>();
  EXPECT_EQ(settings.desktopUser.proxyServer, L"socks=localhost:1");
  EXPECT_EQ(settings.system.proxyServer, L"socks=localhost:2");
  // The desktop user's one SetServer counts as one change, and it sent no notification, so
  // announced stays 0. The system account got exactly one settings-changed and one refresh.
  EXPECT_EQ(settings.desktopUser.changes, 1u);
  EXPECT_EQ(settings.desktopUser.announced, 0u);
  EXPECT_EQ(settings.system.announced, 1u);
  EXPECT_EQ(settings.system.refreshed, 1u);

  // With no account argument the tool shows the desktop user. It prints the flags by name with
  // their value, and says programs were not told, because that account's announced count lags its
  // changes.
  const Finished shown = Sim("proxy");
  EXPECT_NE(shown.out.find("Flags:            direct, proxy (3)\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("Proxy server:     socks=localhost:1\n"), std::string::npos);
  EXPECT_NE(shown.out.find("programs not told of the last"), std::string::npos);
  // The system account was notified after its last change, so the tool reports it as told. An
  // account name the tool does not know makes it exit with 2.
  EXPECT_NE(Sim("proxy system").out.find("programs told of the last"), std::string::npos);
  EXPECT_EQ(Sim("proxy nobody").exitCode, 2u);
}

TEST_F(SimProxyTest, ProxySetSeedsAnAccountAsItsInternetOptionsWould) {
  // Seeding with a PAC URL sets the direct and auto-proxy-URL flags. It leaves announced equal to
  // changes, so a seeded account already counts as told.
  ASSERT_EQ(Sim("proxy-set user pac http://wpad.test/proxy.pac").exitCode, 0u);
  const sim::ProxySettings pac = sim::Read<sim::InternetSettings>().desktopUser;
  EXPECT_EQ(pac.flags, platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyUrl);
  EXPECT_EQ(pac.autoconfigUrl, L"http://wpad.test/proxy.pac");
  EXPECT_EQ(pac.announced, pac.changes);
  // Manual mode takes a server and then a bypass list. Leaving out the server, as the last call
  // does, makes the tool exit with 2.
  ASSERT_EQ(Sim("proxy-set system manual proxy.test:3128 <local>").exitCode, 0u);
  EXPECT_EQ(sim::Read<sim::InternetSettings>().system.proxyBypass, L"<local>");
  EXPECT_EQ(Sim("proxy-set user manual").exitCode, 2u);
}

TEST_F(SimProxyTest, AnOptionTheSettingsLackIsNamedAndNothingChanges) {
  platform::InternetPerConnOption options[2];
  options[0].dwOption = platform::kInternetPerConnFlags;
  options[0].Value.dwValue = platform::kProxyTypeDirect;
  // Option number 99 is one the simulated settings do not know. It sits after a valid flags
  // option.
  options[1].dwOption = 99;
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 2;
  list.pOptions = options;
  EXPECT_FALSE(platform::InternetSetOptionW(nullptr, platform::kInternetOptionPerConnectionOption,
                                            &list, sizeof list));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  // dwOptionError names index 1, the unknown option. The settings still equal default-constructed
  // ones, so the valid flags option before it was not applied either.
  EXPECT_EQ(list.dwOptionError, 1u);
  EXPECT_EQ(sim::Read<sim::InternetSettings>(), sim::InternetSettings{});
  // An option number the call does not know, given with no buffer, fails with the invalid-option
  // error rather than invalid parameter.
  EXPECT_FALSE(platform::InternetSetOptionW(nullptr, 1234, nullptr, 0));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInternetInvalidOption);
}

TEST_F(SimProxyTest, FoldersAreTheCallingAccountsOwn) {
  // Asks for the current path of a CSIDL folder. It records a test failure unless the result is
  // S_OK.
  const auto folder = [](int csidl) {
    char path[platform::kMaxPath] = {};
    EXPECT_EQ(platform::SHGetFolderPathA(csidl, platform::kShgfpTypeCurrent, path), platform::kSOk);
    return std::string(path);
  };
  // Calls either temp-path function with a full-size buffer and returns the result narrowed. This
  // lets the two functions be compared directly.
  const auto temp = [](auto call) {
    wchar_t path[platform::kMaxPath] = {};
    call(platform::kMaxPath, path);
    return platform::WideToAnsi(path);
  };
  EXPECT_EQ(folder(platform::kCsidlAppdata), "C:\\Users\\me\\AppData\\Roaming");
  EXPECT_EQ(folder(platform::kCsidlProgramFiles), "C:\\Program Files");
  // For the desktop user both functions return the same folder. As local system they differ:
  // GetTempPath2W gives SystemTemp, GetTempPathW gives Windows\Temp.
  EXPECT_EQ(temp(platform::GetTempPath2W), temp(platform::GetTempPathW));
  {
    const RunAs system(sim::kLocalSystem);
    EXPECT_EQ(folder(platform::kCsidlLocalAppdata),
              "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local");
    EXPECT_EQ(temp(platform::GetTempPath2W), "C:\\Windows\\SystemTemp\\");
    EXPECT_EQ(temp(platform::GetTempPathW), "C:\\Windows\\Temp\\");
  }
  // After the lookups above, each of these folders exists on the simulated machine.
  for (const char* created :
       {"C:\\Users\\me\\AppData\\Roaming", "C:\\Windows\\SystemTemp", "C:\\Program Files"}) {
    EXPECT_TRUE(machine_.Exists(platform::AnsiToWide(created))) << created;
  }
  // A fault rule on GetTempPath2W with times set to 0 and proc-not-found. It makes the call return
  // 0 with that error, as on a Windows that lacks the function.
  sim::FaultRule older;
  older.call = "GetTempPath2W";
  older.times = 0;
  older.error = platform::kErrorProcNotFound;
  ASSERT_TRUE(sim::AddFaultRule(older));
  wchar_t path[platform::kMaxPath] = {};
  EXPECT_EQ(platform::GetTempPath2W(platform::kMaxPath, path), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);
}

TEST_F(SimProxyTest, ANewProcessGroupIsOfTheChildsOwn) {
  // Runs once without CREATE_NEW_PROCESS_GROUP and once with it. The child's POSIX process group
  // id equals its pid only in the second round.
  for (const bool ownGroup : {false, true}) {
    // Writable copy, because CreateProcessA takes a mutable command-line buffer.
    std::vector<char> line = Writable(TestChildLine("sleep 20000"));
    platform::ProcessInformation child;
    ASSERT_TRUE(platform::CreateProcessA(
        nullptr, line.data(), false,
        platform::kCreateNoWindow | (ownGroup ? platform::kCreateNewProcessGroup : 0), nullptr,
        nullptr, platform::StartupInfo{}, &child));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.processId)) == static_cast<pid_t>(child.processId),
              ownGroup);
    // The child would sleep for 20 s, so it is terminated and waited on for up to 5 s. Both
    // handles are then closed before the next round.
    platform::TerminateProcess(child.process, 0);
    platform::WaitForSingleObject(child.process, 5000);
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
  }
}

TEST_F(SimProxyTest, CrackUrlPointsIntoTheUrlOrRefusesASmallBuffer) {
  const wchar_t url[] = L"http://host.test:81/p?q=1#f";
  platform::UrlComponents pointers;
  // Nonzero lengths with no buffers ask the call to return pointers into url and the lengths of
  // each part. Traced: host "host.test", path "/p", extra "?q=1#f".
  pointers.dwHostNameLength = 1;
  pointers.dwUrlPathLength = 1;
  pointers.dwExtraInfoLength = 1;
  ASSERT_TRUE(platform::WinHttpCrackUrl(url, 0, 0, &pointers));
  EXPECT_EQ(std::wstring(pointers.lpszHostName, pointers.dwHostNameLength), L"host.test");
  EXPECT_EQ(std::wstring(pointers.lpszUrlPath, pointers.dwUrlPathLength), L"/p");
  EXPECT_EQ(std::wstring(pointers.lpszExtraInfo, pointers.dwExtraInfoLength), L"?q=1#f");
  // Four wide characters cannot hold "host.test", which is nine plus a terminator. The call
  // therefore fails with insufficient buffer instead of truncating.
  wchar_t host[4] = {};
  platform::UrlComponents small;
  small.lpszHostName = host;
  small.dwHostNameLength = 4;
  EXPECT_FALSE(platform::WinHttpCrackUrl(url, 0, 0, &small));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
}

}  // namespace
