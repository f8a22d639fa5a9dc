#include "engine/process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/process/xray_capture.h"
#include "platform/text.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

constexpr std::uint32_t kUtf8CodePage = 65001;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Remove(L"C:\\ProgramData\\Norvane"); }
  TestMachine machine_;
};

// What the code page cannot carry: in UTF-8 only an unpaired surrogate, in
// the other code pages also a full-width quote or backslash, which best fit
// would turn into a real one, and a letter of another script.
std::vector<std::wstring> PathsTheCodePageCannotCarry() {
  std::vector<std::wstring> paths = {std::wstring(L"C:\\Users\\a") + wchar_t(0xD800) + L"\\x.exe"};
  if (platform::GetACP() != kUtf8CodePage) {
    paths.push_back(L"C:\\Users\\a\uFF02 -config \uFF02x.exe");
    paths.push_back(L"C:\\Users\\a\uFF3C..\uFF3Cx.exe");
    paths.push_back(L"C:\\Users\\\u0416\\x.exe");
  }
  return paths;
}

TEST_F(CommandLineTest, APathTheCodePageCannotCarryIsRefusedWithALoggedReason) {
  const std::string reason = "Command line refused: the ANSI code page " +
                             std::to_string(platform::GetACP()) +
                             " cannot carry every character of the path C:\\Users\\";
  for (const std::wstring& path : PathsTheCodePageCannotCarry()) {
    SCOPED_TRACE(platform::WideToAnsi(path));
    machine_.Remove(L"C:\\ProgramData\\Norvane");
    EXPECT_EQ(CommandLinePath(path), std::nullopt);
    EXPECT_EQ(QuotedProgramPath(path), std::nullopt);
    const std::string log = TunnelLogLines(machine_);
    EXPECT_EQ(log.rfind("@ " + reason, 0), 0u) << log;
  }
}

TEST_F(CommandLineTest, APathTheCodePageCarriesIsQuotedInIt) {
  const std::wstring path = L"C:\\Program Files\\caf\u00E9\\xray.exe";
  const std::string ansi = platform::WideToAnsi(path);
  EXPECT_EQ(CommandLinePath(path), ansi);
  EXPECT_EQ(QuotedProgramPath(path), "\"" + ansi + "\"");
  EXPECT_FALSE(machine_.Exists(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log"));
}

// With best fit the full-width quotes would end the quoted path early, and
// the program before them would run with the text between them.
TEST_F(CommandLineTest, ALookAlikeQuoteInTheProgramPathStartsNothing) {
  if (platform::GetACP() == kUtf8CodePage) GTEST_SKIP() << "UTF-8 carries the quote";
  const std::wstring program = L"C:\\NorvaneLookAlike\\x.exe";
  machine_.Place(program, machine_.HostPath(TestMachine::TestChildPath()));
  std::string output = "unchanged";
  EXPECT_FALSE(
      RunXrayCapturedProcess(program + L"\uFF02 out injected exit 0 \uFF02", "out plain", &output));
  EXPECT_EQ(output, "unchanged");
  machine_.Remove(L"C:\\NorvaneLookAlike");
}

}  // namespace
