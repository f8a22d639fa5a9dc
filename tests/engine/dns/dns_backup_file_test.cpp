// The DNS backup file "dns_restore.v1", byte for byte, on the simulated
// machine and under Wine.
#include "engine/dns/dns_backup_file.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "engine/dns/data_folder.h"
#include "engine/dns/state_file.h"
#include "platform/file_system.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

#ifndef _WIN32
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "platform/sim/state.h"
#include "tests/support/sim_machine.h"
#endif

using namespace norvane;

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

constexpr wchar_t kLogFolder[] = L"C:\\ProgramData\\Norvane\\logs";

DnsBackupEntry Entry(const std::string& name, std::uint32_t index, std::vector<std::string> servers,
                     std::vector<std::string> ipv6Servers, std::uint32_t metric, bool automatic) {
  DnsBackupEntry entry;
  entry.friendly_name = name;
  entry.if_index = index;
  entry.dns_servers = std::move(servers);
  entry.ipv6_dns_servers = std::move(ipv6Servers);
  entry.metric_saved = true;
  entry.metric = metric;
  entry.use_automatic_metric = automatic;
  return entry;
}

const std::wstring kRefusedPath = DnsBackupPath() + L".refused";

class DnsBackupFileTest : public ::testing::Test {
 protected:
  DnsBackupFileTest() {
#ifndef _WIN32
    // The engine writes its backups as an administrator or as SYSTEM; a
    // standard user's is left alone when read.
    platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
#endif
    DeleteDnsBackupFile();
    machine_.Remove(kLogFolder);
  }
  // The reader acts only on a file that SYSTEM or Administrators own, as
  // Windows makes them the owner of what the engine writes. Wine keeps the
  // account as the owner of every file: there the reader leaves each alone.
  void SetUp() override {
    if (!norvane::test::EngineFilesOwnedAsOnWindows()) {
      GTEST_SKIP() << "the engine's files are not owned by Administrators here";
    }
  }
  ~DnsBackupFileTest() override {
    DeleteDnsBackupFile();
    machine_.Remove(DnsBackupPath() + L".new");
    machine_.Remove(kRefusedPath);
    machine_.Remove(kLogFolder);
  }

  std::vector<DnsBackupEntry> Loaded(bool expected) {
    std::vector<DnsBackupEntry> entries{Entry("stale", 1, {}, {}, 0, true)};
    EXPECT_EQ(LoadDnsBackup(&entries), expected);
    return entries;
  }

  TestMachine machine_;
  const std::vector<DnsBackupEntry> twoAdapters_ = {
      Entry("Ethernet", 12, {}, {}, 25, true),
      Entry("Wi-Fi caf\xC3\xA9", 13, {"10.0.0.53", "10.0.0.54"}, {"2001:db8::53"}, 35, false),
  };
};

TEST_F(DnsBackupFileTest, WritesEveryFieldOnALineOfItsOwnAndReadsThemBack) {
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  EXPECT_EQ(machine_.ReadFile(DnsBackupPath()),
            "v2\n2\n"
            "Ethernet\n12\n1\n25\n1\n0\n0\n"
            "Wi-Fi caf\xC3\xA9\n13\n1\n35\n0\n2\n10.0.0.53\n10.0.0.54\n1\n2001:db8::53\n");
  EXPECT_EQ(Loaded(true), twoAdapters_);
  EXPECT_EQ(TunnelLogLines(machine_), "@ dns-leak: persisted 2 adapter DNS backup(s) to disk\r\n");
  EXPECT_FALSE(machine_.Exists(DnsBackupPath() + L".new"));
}

TEST_F(DnsBackupFileTest, LivesInTheProductFolderOfCommonApplicationData) {
  EXPECT_EQ(DnsBackupPath(), L"C:\\ProgramData\\Norvane\\dns_restore.v1");
#ifndef _WIN32
  platform::sim::FaultRule rule;
  rule.call = "SHGetFolderPathW";
  rule.error = 0x80004005;
  ASSERT_TRUE(platform::sim::AddFaultRule(rule));
  EXPECT_EQ(DnsBackupPath(), L"C:\\ProgramData\\Norvane\\dns_restore.v1")
      << "the fallback when the shell cannot be asked";
  EXPECT_EQ(platform::sim::Read<platform::sim::FaultRules>().rules.at(0).fired, 1u);
#endif
}

TEST_F(DnsBackupFileTest, AnEmptyListLeavesNoFile) {
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  EXPECT_TRUE(SaveDnsBackup({}));
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
  EXPECT_TRUE(SaveDnsBackup({}));
  EXPECT_FALSE(machine_.Exists(DnsBackupPath()));
}

// A later build's file, or one whose first line is cut or carries a CR, is
// never written over: it is moved aside under a name no other file takes.
TEST_F(DnsBackupFileTest, AFileOfAnotherVersionIsSetAsideUnderANameOfItsOwn) {
  EXPECT_TRUE(Loaded(false).empty());
  EXPECT_EQ(TunnelLogLines(machine_), "") << "no file, nothing to say";
  const std::string texts[] = {"v3\n1\nEthernet\n12\n1\n25\n1\n0\n0\n",
                               "v1\r\n1\r\nEthernet\r\n12\r\n1\r\n1\r\n25\r\n1\r\n0\r\n", ""};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    machine_.Remove(kLogFolder);
    machine_.WriteFile(DnsBackupPath(), texts[i]);
    EXPECT_TRUE(Loaded(false).empty()) << texts[i];
    const std::string aside = "dns_restore.v1.unknown-" + std::to_string(i + 1);
    EXPECT_EQ(TunnelLogLines(machine_),
              "@ dns-leak: unknown DNS backup version; set aside as " + aside + "\r\n")
        << texts[i];
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << texts[i];
  }
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::wstring aside = DnsBackupPath() + L".unknown-" + std::to_wstring(i + 1);
    EXPECT_EQ(machine_.ReadFile(aside), texts[i]);
    machine_.Remove(aside);
  }
}

// Earlier builds saved the servers in use with a DHCP flag, and put a DHCP
// adapter back on DHCP whatever its servers.
TEST_F(DnsBackupFileTest, TheEarlierLayoutIsReadAsItWasRestored) {
  machine_.WriteFile(DnsBackupPath(),
                     "v1\n2\n"
                     "Ethernet\n12\n1\n1\n25\n1\n1\n192.168.1.1\n"
                     "Wi-Fi\n13\n0\n0\n0\n1\n3\n10.0.0.53\n10.0.0.54\n10.0.0.53\n");
  DnsBackupEntry wifi = Entry("Wi-Fi", 13, {"10.0.0.53", "10.0.0.54"}, {}, 0, true);
  wifi.metric_saved = false;
  EXPECT_EQ(Loaded(true),
            (std::vector<DnsBackupEntry>{Entry("Ethernet", 12, {}, {}, 25, true), wifi}));
}

// The writer leaves every line whole and in its bounds: a file that is not
// so was cut or planted, and none of it is acted on.
TEST_F(DnsBackupFileTest, AFileNotAsTheWriterLeavesItIsSetAsideWhole) {
  const std::string ethernet = "Ethernet\n12\n1\n25\n1\n0\n0\n";
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"v1\n1\nWi-Fi\n", "line 4: cut short"},
      {"v2\n1\nEthernet\n12\n1\n25\n1\n0\n0", "line 9: cut short"},
      {"v2\n2\n" + ethernet, "line 10: cut short"},
      {"v2\n1\n" + ethernet + ethernet, "line 10: more than the file should hold"},
      {"v2\nmany\n" + ethernet, "line 2: not a number"},
      {"v2\n01\n" + ethernet, "line 2: not a number"},
      {"v2\n257\n" + ethernet, "line 2: more than 256 items"},
      {"v2\n1\n\n12\n1\n25\n1\n0\n0\n", "line 3: no adapter name netsh can take"},
      {"v2\n1\nEthernet\n4294967296\n1\n25\n1\n0\n0\n", "line 4: a number out of range"},
      {"v2\n1\nEthernet\n12\n2\n25\n1\n0\n0\n", "line 5: not a flag"},
      {"v2\n1\nEthernet\n12\n1\n25\n1\n17\n", "line 8: more than 16 items"},
      {"v2\n1\nEthernet\n12\n1\n25\n1\n3\n10.0.0.1\n\n10.0.0.3\n0\n",
       "line 10: not an IPv4 address"},
      {"v2\n1\nEthernet\n12\n1\n25\n1\n1\n0.0.0.0\n0\n", "line 9: not an IPv4 address"},
      {"v2\n1\nEthernet\n12\n1\n25\n1\n0\n1\n10.0.0.1\n", "line 10: not an IPv6 address"},
      {"v1\n1\nEthernet\n12\n1\n1\n25\n1\n1\n2001:db8::53\n", "line 10: not an IPv4 address"},
      {"v2\n1\n" + ethernet + std::string(kMaxDnsBackupBytes, '\n'), "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    machine_.Remove(kLogFolder);
    machine_.WriteFile(DnsBackupPath(), c.text);
    EXPECT_TRUE(Loaded(false).empty()) << c.text;
    EXPECT_EQ(TunnelLogLines(machine_), "@ dns-leak: DNS backup refused (" + c.reason +
                                            "); set aside as dns_restore.v1.refused\r\n")
        << c.text;
    EXPECT_FALSE(machine_.Exists(DnsBackupPath())) << c.text;
    EXPECT_EQ(machine_.ReadFile(kRefusedPath), c.text);
  }
}

TEST_F(DnsBackupFileTest, AFileThatCannotBeWrittenKeepsTheOneBefore) {
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  machine_.Remove(kLogFolder);
  machine_.Remove(DnsBackupPath() + L".new");
  machine_.WriteFile(DnsBackupPath() + L".new\\blocked", "");
  EXPECT_FALSE(SaveDnsBackup({twoAdapters_[0]}));
  EXPECT_EQ(TunnelLogLines(machine_), "@ dns-leak: failed to open DNS backup for write\r\n");
  EXPECT_EQ(Loaded(true), twoAdapters_);
}

#ifndef _WIN32
// The elevated in-process engine checks the folder before it writes a
// backup there: a standard user's junction in the folder's place is removed,
// not written through, and a ".new" the user planted is replaced, not
// overwritten, so that the backup is the engine's own and is read back.
TEST_F(DnsBackupFileTest, APlantedFolderLinkOrNewFileMakesNoBackupTheUsers) {
  const std::wstring folder = ProductDataFolder();
  const std::wstring elsewhere = L"C:\\ProgramData\\Elsewhere";
  machine_.Remove(folder);
  {
    norvane::test::RunAs user(platform::sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(elsewhere));
    ASSERT_TRUE(platform::sim::CreateJunction(folder, elsewhere));
  }
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  EXPECT_FALSE(IsReparsePoint(folder));
  EXPECT_FALSE(machine_.Exists(elsewhere + L"\\dns_restore.v1"));
  EXPECT_TRUE(TunnelLogLines(machine_).find("C:\\ProgramData\\Norvane is a link; removed") !=
              std::string::npos)
      << TunnelLogLines(machine_);

  machine_.Remove(folder);
  {
    norvane::test::RunAs user(platform::sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(folder));
    *platform::OpenBinaryWriteStream(DnsBackupPath() + L".new") << "planted";
  }
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  EXPECT_TRUE(OwnedBySystemOrAdministrators(DnsBackupPath()));
  EXPECT_EQ(Loaded(true), twoAdapters_);
  machine_.Remove(elsewhere);
}
#endif

}  // namespace
