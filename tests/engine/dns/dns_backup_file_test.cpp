// The DNS backup file "dns_restore.v1", byte for byte, on the simulated
// machine and under Wine.
#include "engine/dns/dns_backup_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

#ifndef _WIN32
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/state.h"
#endif

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

constexpr wchar_t kLogFolder[] = L"C:\\ProgramData\\Norvane\\logs";

DnsBackupEntry Entry(const std::string& name, std::uint32_t index, bool dhcp,
                     std::vector<std::string> servers, std::uint32_t metric, bool automatic) {
  DnsBackupEntry entry;
  entry.friendly_name = name;
  entry.if_index = index;
  entry.dhcp = dhcp;
  entry.dns_servers = std::move(servers);
  entry.metric_saved = true;
  entry.metric = metric;
  entry.use_automatic_metric = automatic;
  return entry;
}

class DnsBackupFileTest : public ::testing::Test {
 protected:
  DnsBackupFileTest() {
    DeleteDnsBackupFile();
    machine_.Remove(kLogFolder);
  }
  ~DnsBackupFileTest() override {
    DeleteDnsBackupFile();
    machine_.Remove(DnsBackupPath() + L".new");
    machine_.Remove(kLogFolder);
  }

  std::vector<DnsBackupEntry> Loaded(bool expected) {
    std::vector<DnsBackupEntry> entries{Entry("stale", 1, false, {}, 0, true)};
    EXPECT_EQ(LoadDnsBackup(&entries), expected);
    return entries;
  }

  TestMachine machine_;
  const std::vector<DnsBackupEntry> twoAdapters_ = {
      Entry("Ethernet", 12, true, {}, 25, true),
      Entry("Wi-Fi caf\xC3\xA9", 13, false, {"10.0.0.53", "10.0.0.54"}, 35, false),
  };
};

TEST_F(DnsBackupFileTest, WritesEveryFieldOnALineOfItsOwnAndReadsThemBack) {
  ASSERT_TRUE(SaveDnsBackup(twoAdapters_));
  EXPECT_EQ(machine_.ReadFile(DnsBackupPath()),
            "v1\n2\n"
            "Ethernet\n12\n1\n1\n25\n1\n0\n"
            "Wi-Fi caf\xC3\xA9\n13\n0\n1\n35\n0\n2\n10.0.0.53\n10.0.0.54\n");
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

TEST_F(DnsBackupFileTest, OnlyAFirstLineOfExactlyV1IsRead) {
  EXPECT_TRUE(Loaded(false).empty());
  EXPECT_EQ(TunnelLogLines(machine_), "") << "no file, nothing to say";
  for (const char* text : {"v2\n1\nEthernet\n12\n1\n1\n25\n1\n0\n",
                           "v1\r\n1\r\nEthernet\r\n12\r\n1\r\n1\r\n25\r\n1\r\n0\r\n", ""}) {
    machine_.Remove(kLogFolder);
    machine_.WriteFile(DnsBackupPath(), text);
    EXPECT_TRUE(Loaded(false).empty()) << text;
    EXPECT_EQ(TunnelLogLines(machine_), "@ dns-leak: unknown DNS backup version\r\n") << text;
  }
}

TEST_F(DnsBackupFileTest, ADamagedBodyGivesTheEntriesBeforeTheDamage) {
  const DnsBackupEntry ethernet = twoAdapters_[0];
  DnsBackupEntry named;
  named.friendly_name = "Ethernet";
  DnsBackupEntry cut;
  cut.friendly_name = "Wi-Fi";
  cut.if_index = 13;
  struct Case {
    const char* text;
    std::vector<DnsBackupEntry> entries;
  };
  const Case cases[] = {
      {"v1\n0\n", {}},
      {"v1\n1\n\n12\n1\n1\n25\n1\n0\n", {}},
      {"v1\n2\nEthernet\n12\n1\n1\n25\n1\n0\nWi-Fi\n13\n0\n", {ethernet, cut}},
      {"v1\n2\nEthernet\n12\n1\n1\n25\n1\n0\nWi-Fi\n13\nx\n1\n35\n0\n0\n", {ethernet, cut}},
      {"v1\n5\nEthernet\n12\n1\n1\n25\n1\n0\n", {ethernet}},
      {"v1\n1\nEthernet\n12\n1\n1\n25\n1\n3\n10.0.0.1\n\n10.0.0.3\n",
       {Entry("Ethernet", 12, true, {"10.0.0.1", "10.0.0.3"}, 25, true)}},
      {"v1\n1\nEthernet\n4294967296\n1\n1\n25\n1\n0\n", {named}},
      {"v1\nmany\nEthernet\n", {}},
  };
  for (const Case& c : cases) {
    machine_.WriteFile(DnsBackupPath(), c.text);
    const std::vector<DnsBackupEntry> loaded = Loaded(!c.entries.empty());
    EXPECT_EQ(loaded, c.entries) << c.text;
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

}  // namespace
