// The account's system proxy pointed at a session and put back, against the
// simulated machine's WinINet settings of each account.
#include "facade/system_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/state.h"
#include "platform/wininet.h"
#include "tests/engine/config/config_text_support.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

namespace sim = platform::sim;
using norvane::test::CerrCapture;
using norvane::test::TunnelLogLines;

// Where a desktop-user session keeps its backup of the options it replaces; the tests check
// whether it exists to see if a put-back is still pending.
constexpr wchar_t kUserBackup[] =
    L"C:\\Users\\me\\AppData\\Local\\Norvane\\system_proxy_restore.v1";
// The same backup under the LocalSystem profile, used when the code runs as the service account.
constexpr wchar_t kSystemBackup[] =
    L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local\\Norvane\\"
    L"system_proxy_restore.v1";
// The bypass list each session writes: localhost, 127.*, 10.*, each of 172.16.* through 172.31.*,
// and 192.168.*.
constexpr wchar_t kBypass[] =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    L"172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    L"192.168.*";

sim::ProxySettings Seeded(std::uint32_t flags, const wchar_t* server, const wchar_t* bypass,
                          const wchar_t* url) {
  // Only the four options are filled; the change, announce and refresh counts keep whatever
  // ProxySettings default-initialises them to.
  sim::ProxySettings settings;
  settings.flags = flags;
  settings.proxyServer = server;
  settings.proxyBypass = bypass;
  settings.autoconfigUrl = url;
  return settings;
}

// An account that takes its proxy from an auto-config script.
sim::ProxySettings PacSettings() {
  return Seeded(platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyUrl, L"", L"",
                L"http://wpad.test/proxy.pac");
}

// The options a user sees, without the sim's change counts.
struct Shown {
  std::uint32_t flags;
  std::wstring server;
  std::wstring bypass;
  std::wstring url;
  // The defaulted comparison covers just the four options, so tests that compare Shown ignore how
  // many writes happened, unlike comparisons of whole ProxySettings.
  bool operator==(const Shown&) const = default;
};

Shown Show(const sim::ProxySettings& settings) {
  return {settings.flags, settings.proxyServer, settings.proxyBypass, settings.autoconfigUrl};
}

class SystemProxyTest : public ::testing::Test {
 protected:
  static void Seed(sim::Account account, const sim::ProxySettings& settings) {
    // The assignment replaces the account's whole settings, counts included; being an ASSERT
    // inside a void helper, a failure ends only this helper and the test goes on.
    ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
                transaction.Get<sim::InternetSettings>().For(account) = settings;
                return sim::kTransactionSucceeded;
              }),
              sim::kTransactionSucceeded);
  }
  static sim::ProxySettings Current(sim::Account account = sim::Account::kDesktopUser) {
    return sim::Read<sim::InternetSettings>().For(account);
  }
  // A session whose process ends without its stop: the options and the
  // backup stay.
  static void LeaveACrashedSession(std::uint16_t port) {
    SystemProxy crashed;
    ASSERT_TRUE(crashed.Set("localhost", port));
  }
  static void RefuseTheNextOptionWrite() {
    // The rule makes matching InternetSetOptionW calls for per-connection options fail with access
    // denied.
    sim::FaultRule refused;
    refused.call = "InternetSetOptionW";
    refused.match = "PER_CONNECTION_OPTION";
    refused.error = platform::kErrorAccessDenied;
    ASSERT_TRUE(sim::AddFaultRule(refused));
  }
  static bool Told(const sim::ProxySettings& settings) {
    // True when the announce and refresh counts both equal the change count, so no change went
    // unannounced or unrefreshed.
    return settings.announced == settings.changes && settings.refreshed == settings.changes;
  }

  norvane::test::TestMachine machine_;
};

TEST_F(SystemProxyTest, SessionPointsAtTheSocksPortAndAStopPutsTheAccountsOptionsBack) {
  const sim::ProxySettings seeds[] = {
      Seeded(platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyUrl, L"", L"",
             L"http://wpad.test/proxy.pac"),
      Seeded(platform::kProxyTypeDirect | platform::kProxyTypeProxy, L"http=proxy.test:3128",
             L"<local>", L""),
      Seeded(platform::kProxyTypeDirect, L"", L"", L""),
      Seeded(platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect, L"old:1", L"x", L""),
  };
  for (const sim::ProxySettings& seed : seeds) {
    SCOPED_TRACE(seed.flags);
    Seed(sim::Account::kDesktopUser, seed);
    SystemProxy proxy;
    ASSERT_TRUE(proxy.Set("localhost", 10807));
    const sim::ProxySettings during = Current();
    // Whatever the seed, the session writes the same flags, its SOCKS server and kBypass, and
    // keeps only the seed's autoconfig URL.
    EXPECT_EQ(Show(during), (Shown{3, L"socks=localhost:10807", kBypass, seed.autoconfigUrl}));
    EXPECT_TRUE(Told(during));
    EXPECT_TRUE(machine_.Exists(kUserBackup));
    ASSERT_TRUE(proxy.Restore());
    const sim::ProxySettings after = Current();
    EXPECT_EQ(Show(after), Show(seed));
    EXPECT_TRUE(Told(after));
    EXPECT_FALSE(machine_.Exists(kUserBackup));
    // A second stop has nothing left to put back.
    ASSERT_TRUE(proxy.Restore());
    // An unchanged change count shows the second Restore wrote nothing.
    EXPECT_EQ(Current().changes, after.changes);
  }
}

TEST_F(SystemProxyTest, AStopThatChangedNothingLeavesTheSettingsAlone) {
  const sim::ProxySettings manual =
      Seeded(platform::kProxyTypeDirect | platform::kProxyTypeProxy, L"proxy.test:1", L"", L"");
  Seed(sim::Account::kDesktopUser, manual);
  machine_.WriteFile(kUserBackup, "left by another process\n");
  SystemProxy proxy;
  EXPECT_TRUE(proxy.Restore());
  // Full equality, counts included, shows Restore made no write at all, and the backup another
  // process left is not removed.
  EXPECT_EQ(Current(), manual);
  EXPECT_TRUE(machine_.Exists(kUserBackup));
}

// The backup can be written ahead of the change: a session that then never
// changes the options leaves them as they were, and one that does puts back
// what the options were at the save.
TEST_F(SystemProxyTest, OptionsSavedAheadOfTheChange) {
  const sim::ProxySettings pac = PacSettings();
  Seed(sim::Account::kDesktopUser, pac);
  {
    SystemProxy proxy;
    ASSERT_TRUE(proxy.Save("localhost", 10807));
    EXPECT_TRUE(machine_.Exists(kUserBackup));
    ASSERT_TRUE(proxy.Restore());
    EXPECT_EQ(Current(), pac);
    EXPECT_FALSE(machine_.Exists(kUserBackup));
  }
  SystemProxy proxy;
  ASSERT_TRUE(proxy.Save("localhost", 10807));
  ASSERT_TRUE(proxy.Set("localhost", 10807));
  EXPECT_EQ(Current().proxyServer, L"socks=localhost:10807");
  // After Set the backup records the session's own value alongside the saved one, which the
  // put-back compares against the account's current options.
  const std::optional<ProxyBackup> stored = ParseProxyBackup(machine_.ReadFile(kUserBackup));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->own.server, L"socks=localhost:10807");
  ASSERT_TRUE(proxy.Restore());
  EXPECT_EQ(Show(Current()), Show(pac));
}

TEST_F(SystemProxyTest, ASessionAfterACrashPutsTheCrashedSessionsSavedOptionsBackFirst) {
  const sim::ProxySettings pac = PacSettings();
  Seed(sim::Account::kDesktopUser, pac);
  LeaveACrashedSession(1111);
  SystemProxy next;
  CerrCapture capture;
  // Set first puts back the options the crashed session at 1111 saved, logging it, and only then
  // points at 2222; the final Restore therefore brings back the PAC settings, not the 1111 server.
  ASSERT_TRUE(next.Set("localhost", 2222));
  EXPECT_NE(capture.Text().find("Restoring the system proxy settings an earlier session left"),
            std::string::npos);
  EXPECT_EQ(Current().proxyServer, L"socks=localhost:2222");
  ASSERT_TRUE(next.Restore());
  EXPECT_EQ(Show(Current()), Show(pac));
}

// Option by option, and flag by flag: what still holds the session's value
// goes back to the saved one, what the user changed meanwhile stays.
TEST_F(SystemProxyTest, AStopPutsBackWhatTheSessionSetAndKeepsTheUsersChanges) {
  constexpr std::uint32_t kDirect = platform::kProxyTypeDirect;
  constexpr std::uint32_t kProxy = platform::kProxyTypeProxy;
  constexpr std::uint32_t kPac = platform::kProxyTypeAutoProxyUrl;
  constexpr std::uint32_t kDetect = platform::kProxyTypeAutoDetect;
  const sim::ProxySettings manual =
      Seeded(kDirect | kProxy, L"http=proxy.test:3128", L"<local>", L"");
  // Each case names the user's edit, the seed, the edit itself and the options expected after the
  // stop; with detection ticked, the bits the session set go back to the seed's while the added
  // kDetect bit stays.
  const struct {
    const char* change;
    sim::ProxySettings seed;
    std::function<void(sim::ProxySettings&)> during;
    Shown after;
  } cases[] = {
      {"automatic detection ticked",
       PacSettings(),
       [&](sim::ProxySettings& s) { s.flags |= kDetect; },
       {kDirect | kPac | kDetect, L"", L"", L"http://wpad.test/proxy.pac"}},
      {"a bypass entry added",
       PacSettings(),
       [&](sim::ProxySettings& s) { s.proxyBypass += L";*.corp.test"; },
       {kDirect | kPac, L"", std::wstring(kBypass) + L";*.corp.test",
        L"http://wpad.test/proxy.pac"}},
      {"a server of the user's own",
       manual,
       [&](sim::ProxySettings& s) { s.proxyServer = L"mine.test:8080"; },
       {kDirect | kProxy, L"mine.test:8080", L"<local>", L""}},
      {"the proxy unticked",
       manual,
       [&](sim::ProxySettings& s) { s.flags &= ~kProxy; },
       {kDirect, L"http=proxy.test:3128", L"<local>", L""}},
      {"everything",
       manual,
       [&](sim::ProxySettings& s) { s = Seeded(kDirect | kDetect, L"a:1", L"b", L""); },
       {kDirect | kDetect, L"a:1", L"b", L""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Seed(sim::Account::kDesktopUser, c.seed);
    SystemProxy proxy;
    ASSERT_TRUE(proxy.Set("localhost", 10807));
    sim::ProxySettings changed = Current();
    // The lambda stands in for the user editing the options while the session runs; seeding the
    // edited copy writes it back as the account's settings.
    c.during(changed);
    Seed(sim::Account::kDesktopUser, changed);
    ASSERT_TRUE(proxy.Restore());
    // With a bypass entry added, the bypass no longer equals the session's and stays, while the
    // flags and server still hold the session's values and go back to the PAC seed's; with the
    // proxy unticked only the flags differ, so they stay and the server returns to
    // http=proxy.test:3128.
    EXPECT_EQ(Show(Current()), c.after);
    EXPECT_FALSE(machine_.Exists(kUserBackup));
  }
}

// A write refused while the options go back leaves the backup as it was, so
// the user's own options are not lost: the crashed session's saved options
// stay the saved ones, and a later try puts them back.
TEST_F(SystemProxyTest, ARefusedWriteNeverLosesTheSavedOptions) {
  const sim::ProxySettings pac = PacSettings();
  Seed(sim::Account::kDesktopUser, pac);
  LeaveACrashedSession(1111);
  const std::string left = machine_.ReadFile(kUserBackup);
  RefuseTheNextOptionWrite();
  {
    SystemProxy starting;
    // With the write refused, RestoreLeftover reports failure and the backup stays byte for byte,
    // so the crashed session's saved options are still on disk and its 1111 server is still set.
    EXPECT_FALSE(starting.RestoreLeftover());
    EXPECT_EQ(machine_.ReadFile(kUserBackup), left);
    EXPECT_EQ(Current().proxyServer, L"socks=localhost:1111");
  }
  // The next session's own put-back is refused too; its backup still names
  // the user's options, which its stop puts back.
  RefuseTheNextOptionWrite();
  SystemProxy next;
  ASSERT_TRUE(next.Set("localhost", 2222));
  const std::optional<ProxyBackup> stored = ParseProxyBackup(machine_.ReadFile(kUserBackup));
  ASSERT_TRUE(stored);
  // The new backup's saved options are the PAC seed's flags with an empty server and bypass, not
  // the crashed session's 1111 value that was still set when it was written.
  EXPECT_EQ(stored->saved, (ProxyOptions{pac.flags, L"", L""}));
  ASSERT_TRUE(next.Restore());
  EXPECT_EQ(Show(Current()), Show(pac));
}

// The engine's start (and its exit) puts back what a crashed session left,
// where the account still holds that session's value, without a session of
// its own; a backup whose value the user has replaced since is dropped.
TEST_F(SystemProxyTest, AStartWithoutASessionPutsBackWhatACrashedOneLeft) {
  const sim::ProxySettings pac = PacSettings();
  for (const bool userChangedIt : {false, true}) {
    SCOPED_TRACE(userChangedIt);
    Seed(sim::Account::kDesktopUser, pac);
    LeaveACrashedSession(1111);
    const sim::ProxySettings mine = Seeded(
        platform::kProxyTypeDirect | platform::kProxyTypeAutoProxyUrl, L"u:1", L"v", L"mine.pac");
    // With the user's own options seeded after the crash, the account no longer holds the crashed
    // session's value, so the leftover backup is dropped and those options stay.
    if (userChangedIt) Seed(sim::Account::kDesktopUser, mine);
    SystemProxy starting;
    EXPECT_TRUE(starting.RestoreLeftover());
    EXPECT_EQ(Show(Current()), Show(userChangedIt ? mine : pac));
    EXPECT_FALSE(machine_.Exists(kUserBackup));
  }
}

TEST_F(SystemProxyTest, AMalformedBackupIsRefusedWholeAndReplaced) {
  const sim::ProxySettings before = Current();
  // A backup with the header line and only one field; Set must refuse it whole rather than use the
  // part it has.
  const std::string malformed = "system_proxy_restore.v1\nsaved-flags 1\n";
  machine_.WriteFile(kUserBackup, malformed);
  SystemProxy proxy;
  ASSERT_TRUE(proxy.Set("localhost", 10807));
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ system proxy backup refused (not a system proxy backup); set aside as "
            "system_proxy_restore.v1.refused\r\n");
  // The refused text is kept unchanged beside the backup under the .refused name, and a fresh
  // backup of the current options takes its place.
  EXPECT_EQ(machine_.ReadFile(std::wstring(kUserBackup) + L".refused"), malformed);
  const std::optional<ProxyBackup> stored = ParseProxyBackup(machine_.ReadFile(kUserBackup));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->saved.flags, before.flags);
  ASSERT_TRUE(proxy.Restore());
  EXPECT_EQ(Show(Current()), Show(before));
}

TEST_F(SystemProxyTest, NothingChangesWhenTheBackupOrTheSetFails) {
  const sim::ProxySettings before = Current();
  {
    // A file where the Norvane folder should be keeps the backup from being written, so Set fails
    // and the options stay as they were; removing it lets the second half run.
    machine_.WriteFile(L"C:\\Users\\me\\AppData\\Local\\Norvane", "a file where the folder goes");
    SystemProxy proxy;
    CerrCapture capture;
    EXPECT_FALSE(proxy.Set("localhost", 10807));
    EXPECT_NE(capture.Text().find("Could not save the system proxy settings"), std::string::npos);
    machine_.Remove(L"C:\\Users\\me\\AppData\\Local\\Norvane");
  }
  RefuseTheNextOptionWrite();
  SystemProxy proxy;
  // With the option write refused Set fails and leaves no backup behind, so the following Restore
  // has nothing to put back and the settings, counts included, equal those before.
  EXPECT_FALSE(proxy.Set("localhost", 10807));
  EXPECT_FALSE(machine_.Exists(kUserBackup));
  EXPECT_TRUE(proxy.Restore());
  EXPECT_EQ(Current(), before);
}

TEST_F(SystemProxyTest, TheServiceAccountChangesOnlyItsOwnSettings) {
  const sim::ProxySettings user = Current();
  // While the RunAs object lives, calls run as LocalSystem, so only the service account's settings
  // and its backup under the system profile change.
  const norvane::test::RunAs system(sim::kLocalSystem);
  SystemProxy proxy;
  ASSERT_TRUE(proxy.Set("localhost", 10807));
  EXPECT_EQ(Current(sim::Account::kSystem).proxyServer, L"socks=localhost:10807");
  EXPECT_EQ(Current(), user);
  EXPECT_TRUE(machine_.Exists(kSystemBackup));
  ASSERT_TRUE(proxy.Restore());
  // Restore leaves the service account's four options equal to those of a default ProxySettings,
  // while the desktop user's settings were never touched.
  EXPECT_EQ(Show(Current(sim::Account::kSystem)), Show(sim::ProxySettings{}));
}

}  // namespace
