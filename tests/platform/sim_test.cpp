// Behaviour of the simulated host that Windows has no counterpart for: how
// Windows paths map into the machine, consoles, command lines and the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/sim/command_line.h"
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace fs = std::filesystem;
using norvane::test::Finished;
using norvane::test::RunCmd;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;
using platform::sim::HostPathOf;
using platform::sim::WindowsPathOf;

// Fixture for the tests of the simulated host. Root() is the host folder under which the simulated
// drives appear as drive_c, drive_d and so on. Tests build their expected host paths from it.
class SimTest : public ::testing::Test {
 protected:
  fs::path Root() const { return platform::sim::SimRoot(); }

  // The tests reach the simulated C: drive through this object, with HostPath to place a file and
  // ReadFile to read one back.
  TestMachine machine_;
};

// Drive letters and separators may be in either case or style, and "." and ".." are resolved by
// name alone. Z: is the host's own root, so "z:\USR\Bin" lands on "/usr/bin" because an existing
// host folder is matched ignoring case. Any other letter maps to a drive_<letter> folder under
// Root().
TEST_F(SimTest, WindowsPathsMapIntoTheMachine) {
  const struct {
    const wchar_t* windows;
    fs::path host;
  } cases[] = {
      {L"C:\\ProgramData\\x.txt", Root() / "drive_c/ProgramData/x.txt"},
      {L"c:/ProgramData/x.txt", Root() / "drive_c/ProgramData/x.txt"},
      {L"C:\\", Root() / "drive_c"},
      {L"C:\\a\\..\\ProgramData\\.\\y", Root() / "drive_c/ProgramData/y"},
      {L"Z:\\usr\\bin", "/usr/bin"},
      {L"z:\\USR\\Bin", "/usr/bin"},
      {L"Z:\\", "/"},
      {L"D:\\data", Root() / "drive_d/data"},
  };
  for (const auto& c : cases) {
    // The failure message converts the Windows path to ANSI so that a failing case shows which
    // input it was.
    EXPECT_EQ(HostPathOf(c.windows), c.host) << platform::WideToAnsi(c.windows);
  }
}

// The real folders are created with mixed case first. HostPathOf then takes their spelling for
// components that exist ("PROGRAMDATA" becomes "ProgramData"). It keeps the given spelling for a
// component that does not exist ("New.Log").
TEST_F(SimTest, ExistingComponentsAreFoundIgnoringCase) {
  fs::create_directories(Root() / "drive_c/ProgramData/Norvane/Logs");
  EXPECT_EQ(HostPathOf(L"C:\\PROGRAMDATA\\norvane\\LOGS\\New.Log"),
            Root() / "drive_c/ProgramData/Norvane/Logs/New.Log");
  // An exact match wins over one that differs in case.
  fs::create_directories(Root() / "drive_c/ProgramData/norvane");
  // Once both "Norvane" and "norvane" exist, the spelling that matches exactly is chosen.
  EXPECT_EQ(HostPathOf(L"C:\\ProgramData\\norvane"), Root() / "drive_c/ProgramData/norvane");
}

// The current folder is process-wide, so the test saves it and restores it before checking
// anything. fs::current_path throws if the target folder does not exist on the host. A rooted path
// with no drive, such as "\Windows", takes the drive of the current folder.
TEST_F(SimTest, RelativePathsStartAtTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(Root() / "drive_c/ProgramData");
  const fs::path relative = HostPathOf(L"sub\\file.txt");
  const fs::path rooted = HostPathOf(L"\\Windows");
  const std::wstring current = WindowsPathOf(".");
  fs::current_path(previous);
  EXPECT_EQ(relative, Root() / "drive_c/ProgramData/sub/file.txt");
  EXPECT_EQ(rooted, Root() / "drive_c/Windows");
  EXPECT_EQ(current, L"C:\\ProgramData");
}

// Mapping back drops a trailing slash, except on a drive root. Host paths outside Root() become Z:
// paths. The last check is a round trip from host path to Windows path and back to the same host
// path.
TEST_F(SimTest, HostPathsShowAsWindowsPaths) {
  EXPECT_EQ(WindowsPathOf(Root() / "drive_c/ProgramData/x.txt"), L"C:\\ProgramData\\x.txt");
  EXPECT_EQ(WindowsPathOf(Root() / "drive_c/"), L"C:\\");
  EXPECT_EQ(WindowsPathOf("/usr/bin/"), L"Z:\\usr\\bin");
  EXPECT_EQ(WindowsPathOf("/"), L"Z:\\");
  EXPECT_EQ(HostPathOf(WindowsPathOf(Root() / "machine")), Root() / "machine");
}

// The child prints its own NORVANE_SIM_WINDOW. With no flags it inherits ours, and this test
// treats anything other than "hidden", or no value at all, as "shown". kCreateNoWindow always
// gives "hidden".
TEST_F(SimTest, ChildKnowsWhetherItHasAWindow) {
  const char* ours = std::getenv("NORVANE_SIM_WINDOW");
  const std::string inherited =
      ours != nullptr && std::string(ours) == "hidden" ? "hidden" : "shown";
  const std::string line = TestChildLine("env NORVANE_SIM_WINDOW");
  EXPECT_EQ(RunToEnd(line, nullptr, platform::kCreateNoWindow).out, "hidden\n");
  EXPECT_EQ(RunToEnd(line, nullptr, 0).out, inherited + "\n");
  // A program run by a hidden cmd.exe shares its hidden console.
  EXPECT_EQ(RunCmd(line).out, "hidden\n");

  // A second way to hide the window: STARTF_USESHOWWINDOW with SW_HIDE. The child writes the
  // variable into a file on C:, because no pipe collects its output here. CreateProcessA takes the
  // command line as a writable char buffer, hence Writable.
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  const std::string file = machine_.HostPath(L"C:\\window.txt").string();
  std::vector<char> hidden = Writable(TestChildLine("envfile " + file + "=NORVANE_SIM_WINDOW"));
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, hidden.data(), false, 0, nullptr, nullptr, startup,
                                       &child));
  // Waiting for the child makes sure the file is complete before it is read. Both handles that
  // CreateProcessA returned must be closed.
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  EXPECT_EQ(machine_.ReadFile(L"C:\\window.txt"), "hidden");
}

TEST_F(SimTest, ChildWithoutAWindowDoesNotWriteToOurConsole) {
  // Captures this process's stdout around the child's whole life. Waiting inside the capture makes
  // sure the child's output arrives before GetCapturedStdout. A child with a console writes into
  // our stdout, and one made with kCreateNoWindow writes nowhere we can see.
  const auto printed = [](std::uint32_t flags) {
    std::vector<char> line = Writable(TestChildLine("out printed"));
    platform::ProcessInformation child;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, flags, nullptr, nullptr,
                                         platform::StartupInfo{}, &child));
    platform::WaitForSingleObject(child.process, platform::kInfinite);
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(printed(0), "printed");
  EXPECT_EQ(printed(platform::kCreateNoWindow), "");
}

TEST_F(SimTest, StandardHandleThatIsNotInheritedGivesTheChildNothing) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  // The last argument makes the pipe ends non-inheritable. So even with bInheritHandles true at
  // CreateProcessA, the child gets no stdout handle.
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, false));
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = writeEnd;
  std::vector<char> line = Writable(TestChildLine("out lost"));
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &child));
  // With our copy of the write end closed and the child holding none, the read end reaches end of
  // file. ReadAll therefore returns "" instead of waiting, and the child's "lost" has gone
  // nowhere.
  platform::CloseHandle(writeEnd);
  EXPECT_EQ(norvane::test::ReadAll(readEnd), "");
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  platform::CloseHandle(readEnd);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
}

// The split rules are these. Backslashes are literal unless a quote follows them: 2n backslashes
// and a quote give n backslashes and toggle quoting, while 2n+1 give n backslashes and a literal
// quote (p a\\\"b gives a\"b). "" inside quotes gives one quote. An unclosed quote runs to the end
// of the line, and a quote in mid-argument only toggles. An empty line still yields one empty
// argument.
TEST_F(SimTest, CommandLinesSplitByTheRuntimeRules) {
  using platform::sim::SplitCommandLine;
  const struct {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"(C:\dir\x.exe a\b "c d"  e)", {R"(C:\dir\x.exe)", R"(a\b)", "c d", "e"}},
      {R"(p a\\\"b "c\\" d)", {"p", R"(a\"b)", R"(c\)", "d"}},
      {R"(p "a""b" "")", {"p", R"(a"b)", ""}},
      {"p \"open to the end", {"p", "open to the end"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.argv) << c.line;

  // QuoteArgument must round-trip through SplitCommandLine. The inputs cover an empty argument,
  // spaces, embedded quotes, a trailing backslash (which needs doubling before a closing quote)
  // and backslashes before a quote.
  for (const std::string argument : {"", "plain", "a b", R"(say "hi")", R"(C:\dir\)", R"(\\")"}) {
    EXPECT_EQ(SplitCommandLine("p " + platform::sim::QuoteArgument(argument)),
              (std::vector<std::string>{"p", argument}))
        << argument;
  }
}

TEST_F(SimTest, InterpreterMessagesAreThoseOfCmd) {
  // The message goes to stderr as cmd's two lines, each ending in CRLF. The "&" chain is expected
  // to give exit code 1 and a stderr message containing "not simulated".
  EXPECT_EQ(RunCmd("nope").err,
            "'nope' is not recognized as an internal or external command,\r\n"
            "operable program or batch file.\r\n");
  const Finished piped = RunCmd("exit 1 & exit 2");
  EXPECT_EQ(piped.exitCode, 1u);
  EXPECT_NE(piped.err.find("not simulated"), std::string::npos);
}

TEST_F(SimTest, ClockCanBeStoppedForTheWholeMachine) {
  // SetClock fixes CurrentTimeSeconds at the given value for the whole machine. ClearClock returns
  // it to the real clock, which here reads later than the fixed value.
  ASSERT_TRUE(platform::sim::SetClock(1709456707));
  EXPECT_EQ(platform::CurrentTimeSeconds(), 1709456707);
  platform::sim::ClearClock();
  EXPECT_GT(platform::CurrentTimeSeconds(), 1709456707);
}

}  // namespace
