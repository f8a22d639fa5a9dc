// The name-resolution policy: the two DNS client values a session sets to 1,
// their backup file, and how they come back, from memory or from the file;
// on the simulated machine and under Wine.
#include "engine/dns/name_resolution_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/registry.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

#ifndef _WIN32
#include "platform/sim/identity.h"
#endif

using namespace norvane;

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

// The tests remove this folder to start the tunnel log afresh, so TunnelLogLines then shows only
// what came after.
constexpr wchar_t kPolicyLogFolder[] = L"C:\\ProgramData\\Norvane\\logs";
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr wchar_t kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
// Each value has its own key: kSmartName goes under kPolicyKey and kParallel under kParametersKey,
// and every Read and Write here pairs them that way.
constexpr wchar_t kSmartName[] = L"DisableSmartNameResolution";
constexpr wchar_t kParallel[] = L"DisableParallelAandAAAA";

// A value as the test sets or finds it: its type and its data.
struct Value {
  // The registry type code, 0 until a Read fills it. Together with data it makes up the defaulted
  // ==, so two values match only when both their type and their raw bytes do.
  std::uint32_t type = 0;
  std::string data;
  bool operator==(const Value&) const = default;
};

// Four bytes in the host's byte order, as a DWORD is stored; on a little-endian host Dword(7)
// holds 07 00 00 00.
Value Dword(std::uint32_t number) {
  std::string data(sizeof number, '\0');
  std::memcpy(data.data(), &number, sizeof number);
  return Value{platform::kRegDword, data};
}

// The terminating null is stored as well, so the length is (size + 1) times the width of wchar_t;
// on Windows, Text(L"1") is four bytes.
Value Text(const std::wstring& text) {
  std::string data(reinterpret_cast<const char*>(text.c_str()),
                   (text.size() + 1) * sizeof(wchar_t));
  return Value{platform::kRegSz, data};
}

// Gives nullopt both when the key cannot be opened and when the value cannot be queried, so a
// missing key reads the same as a missing value.
std::optional<Value> Read(const wchar_t* key, const wchar_t* name) {
  platform::Hkey opened = nullptr;
  if (platform::RegOpenKeyExW(platform::kHkeyLocalMachine, key, 0, platform::kKeyRead, &opened) !=
      platform::kErrorSuccess) {
    return std::nullopt;
  }
  Value value;
  std::uint8_t data[64] = {};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which then
  // trims data; a two-byte DWORD therefore reads back as two bytes.
  std::uint32_t size = sizeof data;
  const bool found =
      platform::RegQueryValueExW(opened, name, &value.type, data, &size) == platform::kErrorSuccess;
  platform::RegCloseKey(opened);
  if (!found) return std::nullopt;
  value.data.assign(reinterpret_cast<const char*>(data), size);
  return value;
}

// Creates the key when it is absent. nullopt deletes the value, and neither the set's nor the
// delete's result is checked, so deleting a value that is not there passes.
void Write(const wchar_t* key, const wchar_t* name, const std::optional<Value>& value) {
  platform::Hkey opened = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(platform::kHkeyLocalMachine, key, 0, platform::kKeyAllAccess,
                                      &opened, nullptr),
            platform::kErrorSuccess);
  if (value) {
    platform::RegSetValueExW(opened, name, value->type,
                             reinterpret_cast<const std::uint8_t*>(value->data.data()),
                             static_cast<std::uint32_t>(value->data.size()));
  } else {
    platform::RegDeleteValueW(opened, name);
  }
  platform::RegCloseKey(opened);
}

class NameResolutionPolicyTest : public ::testing::Test {
 protected:
  NameResolutionPolicyTest() {
#ifndef _WIN32
    // On the sim the calls run as the elevated user; Windows builds, Wine included, use the rights
    // of the process itself.
    platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
#endif
    // Runs both before and after each test, so a test that stops midway leaves neither value nor a
    // backup to the next one.
    Clean();
  }
  ~NameResolutionPolicyTest() override {
    Clean();
  }

  // Neither value, no file, no change in force, an empty log.
  void Clean() {
    Write(kPolicyKey, kSmartName, std::nullopt);
    Write(kParametersKey, kParallel, std::nullopt);
    // Empties the saved state in memory, so a following restore has only the file to go on, or
    // nothing.
    g_smhnrState = SmhnrState{};
    DeleteSmhnrBackup();
    machine_.Remove(kPolicyLogFolder);
  }

  std::string File() const {
    return machine_.ReadFile(SmhnrBackupPath());
  }

  TestMachine machine_;
};

TEST_F(NameResolutionPolicyTest, ASessionSetsBothToOneAndTheRestorePutsTheMachinesOwnBack) {
  struct Case {
    const char* what;
    std::optional<Value> smartName;
    std::optional<Value> parallel;
    std::string file;
    // What each value reads after the restore.
    std::optional<Value> smartNameAfter;
    std::optional<Value> parallelAfter;
  };
  // The file is v1 and then, for each value in turn, a line saying whether it was there and a line
  // with its number. Both set to 7 and 3 gives 1, 7, 1, 3. A value that is absent, is a string or
  // is a DWORD of the wrong size is written 0, 0, and the restore deletes it.
  const Case cases[] = {
      {"neither there", std::nullopt, std::nullopt, "v1\n0\n0\n0\n0\n", std::nullopt, std::nullopt},
      {"one of them 0", Dword(0), std::nullopt, "v1\n1\n0\n0\n0\n", Dword(0), std::nullopt},
      {"both set", Dword(7), Dword(3), "v1\n1\n7\n1\n3\n", Dword(7), Dword(3)},
      {"a string counts as absent", std::nullopt, Text(L"1"), "v1\n0\n0\n0\n0\n", std::nullopt,
       std::nullopt},
      {"a DWORD of two bytes counts as absent",
       Value{platform::kRegDword, std::string("\x05\0", 2)}, std::nullopt, "v1\n0\n0\n0\n0\n",
       std::nullopt, std::nullopt},
  };
  // Wine keeps the account as the owner of every file, so each write takes
  // the data folder back again; Windows and the sim say so once.
  const bool ownedAsOnWindows = norvane::test::EngineFilesOwnedAsOnWindows();
  for (const Case& c : cases) {
    Clean();
    Write(kPolicyKey, kSmartName, c.smartName);
    Write(kParametersKey, kParallel, c.parallel);

    // Sets both values to 1 and writes the file with what was there before.
    DisableSmhnrForSession();
    EXPECT_EQ(Read(kPolicyKey, kSmartName), Dword(1)) << c.what;
    EXPECT_EQ(Read(kParametersKey, kParallel), Dword(1)) << c.what;
    EXPECT_EQ(File(), c.file) << c.what;

    // Puts each value back as the file recorded it, deletes those recorded as absent, and removes
    // the file.
    RestoreSmhnrPolicy();
    EXPECT_EQ(Read(kPolicyKey, kSmartName), c.smartNameAfter) << c.what;
    EXPECT_EQ(Read(kParametersKey, kParallel), c.parallelAfter) << c.what;
    EXPECT_FALSE(machine_.Exists(SmhnrBackupPath())) << c.what;
    std::string log = TunnelLogLines(machine_);
    constexpr char kTakenBack[] =
        "@ service: C:\\ProgramData\\Norvane is owned by another account; taking it back\r\n";
    // Only a leading ownership line is stripped; sizeof counts the terminating null, hence the
    // minus one.
    if (!ownedAsOnWindows && log.starts_with(kTakenBack)) log.erase(0, sizeof kTakenBack - 1);
    EXPECT_EQ(log,
              "@ dns-guard: SMHNR / parallel DNS disabled for tunnel session\r\n"
              "@ dns-guard: SMHNR policy restored\r\n")
        << c.what;
  }
}

// With no state in memory and no file, a value of 1 is not taken for the session's own: it stays,
// and nothing is logged.
TEST_F(NameResolutionPolicyTest, ARestoreWithNothingToRestoreDoesNothing) {
  Write(kPolicyKey, kSmartName, Dword(1));
  RestoreSmhnrPolicy();
  EXPECT_EQ(Read(kPolicyKey, kSmartName), Dword(1));
  EXPECT_EQ(TunnelLogLines(machine_), "");
}

TEST_F(NameResolutionPolicyTest, AfterADeathTheFileBringsTheValuesBackInAnyProcess) {
  // Skipped under Wine, where the account rather than Administrators owns the engine's files.
  if (!norvane::test::EngineFilesOwnedAsOnWindows()) {
    GTEST_SKIP() << "the engine's files are not owned by Administrators here";
  }
  Write(kPolicyKey, kSmartName, Dword(0));
  DisableSmhnrForSession();
  // Dropping the state in memory and the log stands for a new process after a crash, with only the
  // file on disk left.
  g_smhnrState = SmhnrState{};
  machine_.Remove(kPolicyLogFolder);

  // The smart-name value goes back to 0, and parallel, recorded as absent, stays absent.
  RestoreSmhnrPolicy();
  EXPECT_EQ(Read(kPolicyKey, kSmartName), Dword(0));
  EXPECT_EQ(Read(kParametersKey, kParallel), std::nullopt);
  EXPECT_FALSE(machine_.Exists(SmhnrBackupPath()));
  EXPECT_EQ(TunnelLogLines(machine_), "@ dns-guard: SMHNR policy restored from disk backup\r\n");
}

TEST_F(NameResolutionPolicyTest, TwoSessionsInARowSaveTheMachinesOwnValues) {
  Write(kParametersKey, kParallel, Dword(0));
  DisableSmhnrForSession();
  RestoreSmhnrPolicy();
  DisableSmhnrForSession();
  // The first restore had put 0 back, so the second session records the machine's own 0 for
  // parallel rather than the first session's 1.
  EXPECT_EQ(File(), "v1\n0\n0\n1\n0\n");
  RestoreSmhnrPolicy();
  EXPECT_EQ(Read(kParametersKey, kParallel), Dword(0));
}

TEST_F(NameResolutionPolicyTest, TheReaderTakesOnlyAWholeWellFormedFile) {
  if (!norvane::test::EngineFilesOwnedAsOnWindows()) {
    GTEST_SKIP() << "the engine's files are not owned by Administrators here";
  }
  // A null target is refused. With no file the reader returns false and resets the state to its
  // default; setting active to true beforehand is what lets the check see the reset.
  EXPECT_FALSE(ReadSmhnrBackup(nullptr));
  SmhnrState state;
  state.active = true;
  EXPECT_FALSE(ReadSmhnrBackup(&state)) << "no file";
  EXPECT_EQ(state, SmhnrState{});
  struct Case {
    const char* text;
    bool read;
    SmhnrState state;
    // Empty: the file stays where it is; "unknown": it is moved aside as a
    // later build's.
    std::string refusal;
  };
  // On success the state is taken from the file, so 1, 5, 0, 0 gives {true, true, 5, false, 0}. A
  // first line other than v1, CRLF endings included, marks an unknown version. Any other flaw
  // refuses the file, with a reason naming its line, from a missing last newline to one line too
  // many.
  const Case cases[] = {
      {"v1\n1\n5\n0\n0\n", true, {true, true, 5, false, 0}, ""},
      {"v1\n1\n4294967295\n1\n0\n", true, {true, true, 4294967295u, true, 0}, ""},
      {"v2\n1\n5\n0\n0\n", false, {}, "unknown"},
      {"v1\r\n1\r\n5\r\n0\r\n0\r\n", false, {}, "unknown"},
      {"v1\n", false, {}, "line 2: cut short"},
      {"v1\n1\n", false, {}, "line 3: cut short"},
      {"v1\n1\n5\n0\n0", false, {}, "line 5: cut short"},
      {"v1\n1\nfive\n1\n3\n", false, {}, "line 3: not a number"},
      {"v1\n1\n4294967296\n1\n3\n", false, {}, "line 3: a number out of range"},
      {"v1\n2\n5\n0\n0\n", false, {}, "line 2: not a flag"},
      {"v1\n0\n7\n0\n0\n", false, {}, "line 3: a value for one that was not there"},
      {"v1\n1\n5\n0\n0\n0\n", false, {}, "line 6: more than the file should hold"},
  };
  // Each refused case moves its file to this one name, replacing the last one; it is removed once,
  // at the end.
  const std::wstring aside = SmhnrBackupPath() + L".refused";
  for (const Case& c : cases) {
    machine_.Remove(kPolicyLogFolder);
    machine_.WriteFile(SmhnrBackupPath(), c.text);
    EXPECT_EQ(ReadSmhnrBackup(&state), c.read) << c.text;
    // On every failure the state is back at its default rather than left holding what was read so
    // far.
    EXPECT_EQ(state, c.state) << c.text;
    if (c.refusal.empty()) {
      EXPECT_EQ(TunnelLogLines(machine_), "") << c.text;
      EXPECT_TRUE(machine_.Exists(SmhnrBackupPath())) << c.text;
    } else if (c.refusal == "unknown") {
      const std::wstring unknown = SmhnrBackupPath() + L".unknown-1";
      EXPECT_EQ(TunnelLogLines(machine_),
                "@ dns-guard: SMHNR backup of an unknown version; set "
                "aside as smhnr_restore.v1.unknown-1\r\n")
          << c.text;
      EXPECT_FALSE(machine_.Exists(SmhnrBackupPath())) << c.text;
      EXPECT_EQ(machine_.ReadFile(unknown), c.text);
      machine_.Remove(unknown);
    } else {
      EXPECT_EQ(TunnelLogLines(machine_), "@ dns-guard: SMHNR backup refused (" + c.refusal +
                                              "); set aside as smhnr_restore.v1.refused\r\n")
          << c.text;
      EXPECT_FALSE(machine_.Exists(SmhnrBackupPath())) << c.text;
      EXPECT_EQ(machine_.ReadFile(aside), c.text);
    }
  }
  machine_.Remove(aside);
}

// Taken as far as it went, such a file deleted the machine's own values.
TEST_F(NameResolutionPolicyTest, ARefusedFileLeavesTheValuesAsTheyAre) {
  // One file is cut after its version, the other holds a number one past the DWORD range; a
  // restore that refuses them must leave 7 and 3 in place.
  for (const char* text : {"v1\n", "v1\n1\n4294967296\n0\n0\n"}) {
    Write(kPolicyKey, kSmartName, Dword(7));
    Write(kParametersKey, kParallel, Dword(3));
    machine_.WriteFile(SmhnrBackupPath(), text);
    RestoreSmhnrPolicy();
    EXPECT_EQ(Read(kPolicyKey, kSmartName), Dword(7)) << text;
    EXPECT_EQ(Read(kParametersKey, kParallel), Dword(3)) << text;
  }
  machine_.Remove(SmhnrBackupPath() + L".refused");
}

}  // namespace
