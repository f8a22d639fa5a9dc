// The simulated machine's text: its ANSI code page, which programs see through
// the A calls, beside the host's UTF-8, which its file names keep; and its
// tick count, which a stopped wall clock leaves running.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;

class SimTextTest : public ::testing::Test {
 protected:
  // What a child prints of the text it was given on its ANSI command line.
  std::string EchoedByAChild(const std::wstring& text) {
    return RunToEnd(TestChildLine("out " + platform::WideToAnsi(text))).out;
  }

  TestMachine machine_;
};

TEST_F(SimTextTest, MachineCodePageIsWesternByDefault) {
  EXPECT_EQ(platform::GetACP(), 1252u);
  const struct {
    const wchar_t* wide;
    const char* ansi;
    bool lost;
  } cases[] = {
      {L"plain?", "plain?", false},
      {L"caf\u00E9 \u00FF", "caf\xE9 \xFF", false},
      {L"\u20AC \u201Cq\u201D \u0178", "\x80 \x93q\x94 \x9F", false},
      {L"\u0416 \u4E2D \u0100", "? ? ?", true},
      {L"\u0080\u0081", "?\x81", true},
      // No best fit: a full-width quote or backslash is no quote or backslash.
      {L"a\uFF02b\uFF3C", "a?b?", true},
  };
  for (const auto& c : cases) {
    bool lost = !c.lost;
    EXPECT_EQ(platform::WideToAnsi(c.wide, &lost), c.ansi) << c.ansi;
    EXPECT_EQ(lost, c.lost) << c.ansi;
  }
  for (int byte = 1; byte < 256; ++byte) {
    const std::string ansi(1, static_cast<char>(byte));
    EXPECT_EQ(platform::WideToAnsi(platform::AnsiToWide(ansi)), ansi) << byte;
  }
}

TEST_F(SimTextTest, ChildSeesQuestionMarksForWhatTheCodePageCannotCarry) {
  EXPECT_EQ(EchoedByAChild(L"\u0416\u00E9"), "?\xE9");
}

TEST_F(SimTextTest, MachineCanChooseUtf8) {
  ASSERT_TRUE(platform::sim::SetAnsiCodePage(platform::sim::kCodePageUtf8));
  EXPECT_EQ(platform::GetACP(), 65001u);
  bool lost = true;
  EXPECT_EQ(platform::WideToAnsi(L"\u0416\u00E9\uFF02", &lost), "\xD0\x96\xC3\xA9\xEF\xBC\x82");
  EXPECT_FALSE(lost);
  EXPECT_EQ(platform::WideToAnsi(std::wstring(L"a") + wchar_t(0xD800), &lost), "a\xEF\xBF\xBD");
  EXPECT_TRUE(lost);
  EXPECT_EQ(platform::AnsiToWide("\xD0\x96\xFF"), L"\u0416\uFFFD");
  EXPECT_EQ(EchoedByAChild(L"\u0416\u00E9"), "\xD0\x96\xC3\xA9");

  EXPECT_FALSE(platform::sim::SetAnsiCodePage(437));
  EXPECT_EQ(platform::GetACP(), 65001u);
}

TEST_F(SimTextTest, HostNamesAreUtf8WhateverTheCodePage) {
  for (const std::uint32_t codePage :
       {platform::sim::kCodePageWestern, platform::sim::kCodePageUtf8}) {
    ASSERT_TRUE(platform::sim::SetAnsiCodePage(codePage));
    const std::wstring folder = L"C:\\caf\u00E9-\u0416-" + std::to_wstring(codePage);
    ASSERT_TRUE(platform::CreateDirectoryW(folder));
    const std::string utf8 = "caf\xC3\xA9-\xD0\x96-" + std::to_string(codePage);
    EXPECT_TRUE(std::filesystem::is_directory(platform::sim::SimRoot() / "drive_c" / utf8));
    EXPECT_EQ(platform::sim::WindowsPathOf(platform::sim::SimRoot() / "drive_c" / utf8), folder);
  }
}

TEST_F(SimTextTest, TickCountRunsWhileTheWallClockIsStopped) {
  ASSERT_TRUE(platform::sim::SetClock(1709456707));
  const std::uint64_t start = platform::GetTickCount64();
  platform::Sleep(20);
  EXPECT_GT(platform::GetTickCount64(), start);
  platform::sim::ClearClock();
}

}  // namespace
