// The product data folder made the engine's own against the standard user
// who made it first and swaps it for a junction while the engine works on
// it: what the junction points to keeps its owner and access list.
#include "engine/dns/data_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "engine/dns/state_file.h"
#include "engine/sddl_descriptor.h"
#include "platform/file_system.h"
#include "platform/security.h"
#include "tests/support/file_security.h"
#include "tests/support/test_machine.h"

#ifndef _WIN32
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "tests/support/sim_machine.h"
#endif

namespace {

using norvane::test::SecurityOf;
using norvane::test::TestMachine;

constexpr wchar_t kProductFolder[] = L"C:\\ProgramData\\Norvane";

// An existing folder gets the protected list through its handle; a file in
// the folder's place is refused, not secured. Under Wine too, which runs the
// handle's calls.
TEST(DataFolderTest, SecuresAnExistingFolderThroughItsHandleAndRefusesAFile) {
  TestMachine machine;
#ifndef _WIN32
  norvane::test::RunAs admin(platform::sim::kElevatedUser);
#endif
  const std::wstring folder = L"C:\\ProgramData\\NorvaneFolderTest";
  const std::wstring file = folder + L"\\file";
  machine.Remove(folder);
  ASSERT_TRUE(platform::CreateDirectoryW(folder));
  machine.WriteFile(file, "bytes");
  std::string log;
  const norvane::LogLine keep = [&](const std::string& line) { log += line + "\n"; };
  EXPECT_TRUE(norvane::SecureDataFolder(folder, keep)) << log;
  // Wine accepts the list and keeps the one of the file's mode.
  if (norvane::test::EngineFilesOwnedAsOnWindows()) {
    EXPECT_NE(SecurityOf(folder).find("D:P"), std::string::npos) << SecurityOf(folder);
  }
  EXPECT_FALSE(norvane::SecureDataFolder(file, keep));
  EXPECT_NE(log.find("service: C:\\ProgramData\\NorvaneFolderTest\\file is not a folder"),
            std::string::npos)
      << log;
  EXPECT_EQ(machine.ReadFile(file), "bytes");
  machine.Remove(folder);
}

#ifndef _WIN32

namespace sim = platform::sim;

struct SwapCase {
  const wchar_t* folder;
  // The engine's call right before which the user swaps the folder.
  const char* call;
  // Whether the folder can still be renamed then.
  bool swapLands;
  const char* name;
};

void PrintTo(const SwapCase& swap, std::ostream* out) {
  *out << swap.name;
}

class DataFolderSwapTest : public ::testing::TestWithParam<SwapCase> {
 protected:
  TestMachine machine_;
};

TEST_P(DataFolderSwapTest, LeavesWhatTheJunctionPointsToAloneAndSecuresTheFolder) {
  const std::wstring folder = GetParam().folder;
  const std::wstring victim = L"C:\\ProgramData\\Victim";
  {
    norvane::test::RunAs system(sim::kLocalSystem);
    ASSERT_TRUE(platform::CreateDirectoryW(victim));
  }
  {
    norvane::test::RunAs user(sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(kProductFolder));
    if (folder != kProductFolder) ASSERT_TRUE(platform::CreateDirectoryW(folder));
  }
  const std::string victimBefore = SecurityOf(victim);
  ASSERT_NE(victimBefore, "unreadable");
  bool swapped = false;
  std::uint32_t moveError = 0;
  sim::ChangeBeforeCall(GetParam().call, 1, [&] {
    norvane::test::RunAs user(sim::kStandardUser);
    swapped =
        platform::MoveFileW(folder, folder + L".moved") && sim::CreateJunction(folder, victim);
    moveError = platform::GetLastError();
  });

  norvane::test::RunAs system(sim::kLocalSystem);
  std::string log;
  EXPECT_TRUE(norvane::SecureDataFolder(folder, [&](const std::string& line) {
    log += line + "\n";
  })) << log;
  EXPECT_EQ(swapped, GetParam().swapLands);
  if (GetParam().swapLands) {
    EXPECT_NE(log.find("is a link; removed"), std::string::npos) << log;
  } else {
    EXPECT_EQ(moveError, platform::kErrorSharingViolation);
  }
  EXPECT_EQ(SecurityOf(victim), victimBefore) << log;
  EXPECT_FALSE(norvane::IsReparsePoint(folder));
  EXPECT_TRUE(norvane::OwnedBySystemOrAdministrators(folder)) << log;
  norvane::test::RunAs user(sim::kStandardUser);
  EXPECT_FALSE(platform::CreateDirectoryW(folder + L"\\planted"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

// A folder whose protected list lets only its maker in still yields: the
// owner is taken by privilege through the folder's own handle, then the
// list is set as owner.
TEST(DataFolderLockoutTest, AFolderThatShutsTheEngineOutIsTakenBackByPrivilege) {
  TestMachine machine;
  {
    norvane::test::RunAs user(sim::kStandardUser);
    const norvane::SddlDescriptor closed(
        L"D:P(A;OICI;FA;;;S-1-5-21-3623811015-3361044348-30300820-1001)");
    const platform::SecurityAttributes attributes{closed.Get(), false};
    ASSERT_TRUE(platform::CreateDirectoryW(kProductFolder, &attributes));
  }
  norvane::test::RunAs system(sim::kLocalSystem);
  std::string log;
  EXPECT_TRUE(norvane::SecureDataFolder(kProductFolder, [&](const std::string& line) {
    log += line + "\n";
  })) << log;
  EXPECT_NE(log.find("is owned by another account; taking it back"), std::string::npos) << log;
  EXPECT_EQ(SecurityOf(kProductFolder),
            "O:BAD:PAI(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;BU)");
}

// Before the open the swap succeeds and the engine finds the link itself;
// once the folder is open it cannot be renamed.
INSTANTIATE_TEST_SUITE_P(
    Folders, DataFolderSwapTest,
    ::testing::Values(
        SwapCase{kProductFolder, "CreateFileW", true, "FolderBeforeTheOpen"},
        SwapCase{kProductFolder, "SetSecurityInfo", false, "FolderWhileOpen"},
        SwapCase{L"C:\\ProgramData\\Norvane\\logs", "CreateFileW", true, "LogsBeforeTheOpen"},
        SwapCase{L"C:\\ProgramData\\Norvane\\logs", "SetSecurityInfo", false, "LogsWhileOpen"}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
