/*
 * Checks WriteTunnelLog against a simulated machine. Each call appends one stamped line ending in
 * CRLF to tunnel.log under ProgramData, and the first call creates the folders. The tests read the
 * file back through Unstamped, so the clock's value does not matter. Once the file exceeds five
 * mebibytes, the next write renames it to tunnel.log.old, replacing any older generation, unless
 * another writer holds it open. A failed open drops the line, and concurrent threads still produce
 * whole lines. Non-Windows builds also check that the stamp is local time and that an elevated
 * process takes back a junctioned logs folder.
 */
#include "engine/tunnel_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/held_file.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

#ifndef _WIN32
#include "engine/dns/data_folder.h"
#include "engine/dns/state_file.h"
#include "platform/file_system.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "platform/sim/machine.h"
#include "tests/support/sim_machine.h"
#endif

using namespace norvane;

namespace {

using norvane::test::FileHeldElsewhere;
using norvane::test::TestMachine;
using norvane::test::Unstamped;

const wchar_t kLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";
const wchar_t kOldLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log.old";
class TunnelLogTest : public ::testing::Test {
 protected:
  // Removing the product folder before each test starts every test with no log, no .old file and
  // no folders, so the first write must create all of them.
  void SetUp() override { machine_.Remove(L"C:\\ProgramData\\Norvane"); }
  TestMachine machine_;
};

TEST_F(TunnelLogTest, FirstLineCreatesTheFoldersAndEndsInCrLf) {
  WriteTunnelLog("abc");
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ abc\r\n");
}

TEST_F(TunnelLogTest, EmptyTextGivesStampAndBlank) {
  WriteTunnelLog("");
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ \r\n");
}

TEST_F(TunnelLogTest, EmbeddedLineFeedsBecomeCrLfAndOnlyTheFirstLineIsStamped) {
  WriteTunnelLog("one\ntwo");
  // In the Unstamped form shown by the expectation, only the first line carries the stamp marker
  // "@ ", and the continuation line starts with "?". The bare LF became CRLF.
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ one\r\n?two\r\n");
}

TEST_F(TunnelLogTest, AppendsInOrder) {
  WriteTunnelLog("first");
  WriteTunnelLog("second");
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ first\r\n@ second\r\n");
}

TEST_F(TunnelLogTest, RotatesOnlyAboveFiveMebibytes) {
  // 5242880 bytes is exactly 5 MiB. A file of exactly that size is appended to rather than
  // rotated, so rotation needs the size to be strictly greater.
  const std::string atLimit(5242880, 'a');
  machine_.WriteFile(kLog, atLimit);
  WriteTunnelLog("kept");
  EXPECT_FALSE(machine_.Exists(kOldLog));
  const std::string grown = machine_.ReadFile(kLog);
  ASSERT_GT(grown.size(), atLimit.size());
  // The original content must still be the file's prefix, which shows the new line was appended
  // and nothing was truncated.
  EXPECT_EQ(grown.compare(0, atLimit.size(), atLimit), 0);

  // The grown file is now above the limit, so this write rotates it: the seeded older generation
  // is overwritten by the grown content, and the log restarts with one line.
  machine_.WriteFile(kOldLog, "older generation");
  WriteTunnelLog("fresh");
  EXPECT_EQ(machine_.ReadFile(kOldLog), grown);
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ fresh\r\n");
}

// The service and the plugin's host both write the log; while one holds it
// open, the other cannot rename it away and keeps appending.
TEST_F(TunnelLogTest, RotationWaitsWhileAnotherWriterHoldsTheLog) {
  // One byte over the limit, so only the other writer's open handle keeps this write from
  // rotating.
  const std::string full(5242881, 'a');
  machine_.WriteFile(kLog, full);
  FileHeldElsewhere otherWriter(kLog);
  ASSERT_TRUE(otherWriter.Holding());
  WriteTunnelLog("still here");
  EXPECT_FALSE(machine_.Exists(kOldLog));
  const std::string log = machine_.ReadFile(kLog);
  // The raw line is a 20-character date-and-time stamp with its trailing space, plus "still here"
  // and CRLF (12 characters). The file therefore grew by exactly 32 bytes, which shows the line
  // was appended and not rotated.
  ASSERT_EQ(log.size(), full.size() + 20 + 12);
  EXPECT_EQ(Unstamped(log.substr(full.size())), "@ still here\r\n");

  otherWriter.Release();
  // With the other handle closed, this write rotates the whole held-over file, including the line
  // appended while it was held.
  WriteTunnelLog("rotated");
  EXPECT_EQ(machine_.ReadFile(kOldLog), log);
  EXPECT_EQ(Unstamped(machine_.ReadFile(kLog)), "@ rotated\r\n");
}

TEST_F(TunnelLogTest, UnwritableLogLosesTheLineSilently) {
  // A folder where the log file should be: the open fails.
  machine_.WriteFile(std::wstring(kLog) + L"\\blocker", "x");
  // The open fails because the log path is a folder. The call returns without throwing, the
  // folder's content stays, and no rotation happens.
  WriteTunnelLog("lost");
  EXPECT_TRUE(machine_.Exists(std::wstring(kLog) + L"\\blocker"));
  EXPECT_FALSE(machine_.Exists(kOldLog));
}

TEST_F(TunnelLogTest, ConcurrentWritersGiveWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread writes the same text 50 times, tagged only by its index, so lines can be
      // counted per thread afterwards.
      for (int i = 0; i < kLinesEach; ++i) WriteTunnelLog("writer " + std::to_string(t) + " line");
    });
  }
  for (auto& writer : writers) writer.join();

  std::vector<int> linesOf(kThreads, 0);
  const std::string lines = Unstamped(machine_.ReadFile(kLog));
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find("\r\n", start);
    // A missing CRLF after the last line would mean a torn write at the end of the file.
    ASSERT_NE(end, std::string::npos);
    const std::string line = lines.substr(start, end - start);
    // A whole line is "@ writer " (9 characters) plus one digit plus " line" (5), giving 15. A
    // torn or interleaved line fails the length check or one of the substring checks.
    ASSERT_EQ(line.size(), 15u) << line;
    ASSERT_EQ(line.substr(0, 9), "@ writer ");
    ASSERT_EQ(line.substr(10), " line");
    // The digit at index 9 names the writing thread. at() throws for a digit outside 0 to 3, which
    // fails the test.
    ++linesOf.at(line[9] - '0');
    start = end + 2;
  }
  // Every thread's 50 lines must be present: none lost and none duplicated.
  EXPECT_EQ(linesOf, std::vector<int>(kThreads, kLinesEach));
}

#ifndef _WIN32
TEST_F(TunnelLogTest, StampIsLocalTime) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 3;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  // mktime reads the fields as local time: tm_mon is zero-based, and tm_isdst of -1 lets it decide
  // daylight saving. The expected stamp is therefore that same local time whatever the time zone.
  platform::sim::SetClock(static_cast<std::int64_t>(std::mktime(&local)));
  WriteTunnelLog("abc");
  platform::sim::ClearClock();
  EXPECT_EQ(machine_.ReadFile(kLog), "2024-03-03 09:05:07 abc\r\n");
}

// A standard user who made the product's folder first, with "logs" a
// junction to a folder only administrators may write, steers none of an
// elevated process's log writes there: its first line takes the folders
// back and removes the link.
TEST_F(TunnelLogTest, AnElevatedProcessWritesNothingThroughAStandardUsersJunction) {
  // The target is created as the elevated user, so a standard user cannot write there directly.
  const std::wstring target = L"C:\\Program Files\\Norvane";
  {
    norvane::test::RunAs administrator(platform::sim::kElevatedUser);
    ASSERT_TRUE(platform::CreateDirectoryW(target) ||
                platform::GetLastError() == platform::kErrorAlreadyExists);
  }
  {
    norvane::test::RunAs user(platform::sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\ProgramData\\Norvane"));
    // The standard user owns the product folder and makes its logs subfolder a junction into the
    // administrators-only target.
    ASSERT_TRUE(platform::sim::CreateJunction(L"C:\\ProgramData\\Norvane\\logs", target));
  }
  {
    norvane::test::RunAs administrator(platform::sim::kElevatedUser);
    WriteTunnelLog("first");
  }
  // After the elevated write, the target holds no log, the logs folder is no longer a reparse
  // point, and the product folder is owned by SYSTEM or Administrators.
  EXPECT_FALSE(machine_.Exists(target + L"\\tunnel.log"));
  EXPECT_FALSE(IsReparsePoint(L"C:\\ProgramData\\Norvane\\logs"));
  EXPECT_TRUE(OwnedBySystemOrAdministrators(L"C:\\ProgramData\\Norvane"));
  const std::string log = Unstamped(machine_.ReadFile(kLog));
  // The takeover is logged first, and the caller's line comes last in the file.
  EXPECT_NE(log.find("C:\\ProgramData\\Norvane\\logs is a link; removed"), std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("@ first\r\n")) << log;
}
#endif

}  // namespace
