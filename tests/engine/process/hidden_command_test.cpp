/*
 * Checks RunHiddenCommand, which runs a command line through cmd.exe with a time-out and returns
 * true only for exit code 0. Run captures stderr around one call, and SetUp clears the logs so
 * TunnelLogLines shows only what that call logged. A non-zero exit is logged only when logExitCode
 * is set. A time-out is logged either way, and the terminated run then reports exit 1. Further
 * tests show that the tool cmd.exe started ends with it, that a cmd.exe in the current directory
 * is not used, and, on the simulated host, that a failed spawn is reported and no window is shown.
 */
#include "engine/process/hidden_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/toolhelp.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

#ifndef _WIN32
#include "platform/sim/machine.h"
#endif

using namespace norvane;

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

// Puts test_child's path in the quoted form that heads a command line.
std::string TestChild() {
  return norvane::test::Quoted(TestMachine::TestChildPath());
}

// Waits until every test_child.exe of the machine has ended.
void WaitForTestChildren() {
  // The snapshot is taken once, so a test_child started after this point is not waited for.
  const platform::UniqueHandle snapshot(
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0));
  ASSERT_TRUE(snapshot.Holds());
  platform::ProcessEntry32W entry;
  for (bool more = platform::Process32FirstW(snapshot.Get(), &entry); more;
       more = platform::Process32NextW(snapshot.Get(), &entry)) {
    // Processes are matched by name only, not by parent, so tools that cmd.exe started are found
    // as well.
    if (std::wstring(entry.szExeFile) != L"test_child.exe") continue;
    const platform::UniqueHandle child(
        platform::OpenProcess(platform::kSynchronize, false, entry.th32ProcessID));
    // A child that ended between the snapshot and this open cannot be opened, and there is nothing
    // left to wait for.
    if (child.Holds()) {
      // The 30-second bound makes a stuck child fail the test instead of hanging it.
      EXPECT_EQ(platform::WaitForSingleObject(child.Get(), 30000), platform::kWaitObject0);
    }
  }
}

class HiddenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Remove(L"C:\\ProgramData\\Norvane\\logs"); }

  // Runs the command with stderr captured; returns the result.
  bool Run(const std::string& command, std::uint32_t timeoutMs, bool logExitCode) {
    ::testing::internal::CaptureStderr();
    const bool result = RunHiddenCommand(command, timeoutMs, logExitCode);
    // stderr is read right after the call, so stderr_ holds only that call's output.
    stderr_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  TestMachine machine_;
  std::string stderr_;
};

TEST_F(HiddenCommandTest, ExitCodeZeroIsSuccessWithoutAnyOutput) {
  EXPECT_TRUE(Run("exit 0", 15000, true));
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(TunnelLogLines(machine_), "");
}

TEST_F(HiddenCommandTest, NonZeroExitCodesFailAndAreLoggedOnlyWhenAsked) {
  struct Case {
    std::string command;
    bool logExitCode;
    std::string log;
  };
  // Exit -1 is logged as 4294967295 because the code is shown as an unsigned 32-bit value: 2^32 -
  // 1.
  const Case cases[] = {
      {"exit 5", true, "@ CMD exit=5: exit 5\r\n"},
      {"exit 5", false, ""},
      {"exit -1", true, "@ CMD exit=4294967295: exit -1\r\n"},
      {TestChild() + " exit 3", true, "@ CMD exit=3: " + TestChild() + " exit 3\r\n"},
  };
  for (const Case& c : cases) {
    // The logs are cleared for each case, so each expected log is compared with that case's lines
    // alone.
    machine_.Remove(L"C:\\ProgramData\\Norvane\\logs");
    EXPECT_FALSE(Run(c.command, 15000, c.logExitCode)) << c.command;
    EXPECT_EQ(TunnelLogLines(machine_), c.log) << c.command;
    EXPECT_EQ(stderr_, "") << c.command;
  }
}

TEST_F(HiddenCommandTest, ProgramArgumentsReachTheTool) {
  EXPECT_TRUE(Run(TestChild() + " sleep 10 exit 0", 15000, true));
}

TEST_F(HiddenCommandTest, TimedOutCommandIsTerminatedAndLogged) {
  const std::string command = TestChild() + " sleep 20000";
  // The 300 ms time-out ends the 20-second sleep, so the log gets a timeout line and then exit=1
  // from the terminated run.
  EXPECT_FALSE(Run(command, 300, true));
  EXPECT_EQ(TunnelLogLines(machine_),
            "@ CMD timeout: " + command + "\r\n@ CMD exit=1: " + command + "\r\n");

  machine_.Remove(L"C:\\ProgramData\\Norvane\\logs");
  EXPECT_FALSE(Run(command, 300, false));
  // With logExitCode false the timeout line is still written; only the exit line is left out.
  EXPECT_EQ(TunnelLogLines(machine_), "@ CMD timeout: " + command + "\r\n");
}

// The tool that cmd.exe started runs past the time-out; it ends with cmd.exe
// instead of acting after the caller has gone on.
TEST_F(HiddenCommandTest, TimedOutCommandEndsTheToolItStarted) {
  const std::wstring started = L"C:\\tool_started.txt";
  const std::wstring late = L"C:\\tool_late.txt";
  machine_.Remove(started);
  machine_.Remove(late);
  // The tool writes the first marker, sleeps 5 s, then writes the second marker; the 1.5 s
  // time-out ends the run in between.
  const std::string command = TestChild() + " write " + machine_.HostPath(started).string() +
                              "=1 sleep 5000 write " + machine_.HostPath(late).string() + "=1";
  EXPECT_FALSE(Run(command, 1500, false));
  // If the first marker is missing, the tool never ran, so a missing late marker would prove
  // nothing.
  if (!machine_.Exists(started)) GTEST_SKIP() << "the tool did not start within the time-out";
  // Without this wait, a tool still sleeping could write the late marker after the check below.
  WaitForTestChildren();
  EXPECT_FALSE(machine_.Exists(late));
}

TEST_F(HiddenCommandTest, InterpreterPlantedInTheCurrentDirectoryIsNotRun) {
  // The planted copy is test_child, which rejects "/C" with exit code 2.
  machine_.Remove(L"C:\\planted");
  const std::filesystem::path folder = machine_.HostPath(L"C:\\planted");
  std::filesystem::create_directories(folder);
  // If the command used this copy, "/C" would give exit 2 and Run would return false, so a true
  // result shows the system interpreter ran.
  std::filesystem::copy_file(machine_.HostPath(TestMachine::TestChildPath()), folder / "cmd.exe");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  const bool result = Run("exit 0", 15000, true);
  // The current directory belongs to the whole process, so it is restored before anything else
  // runs.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(result);
}

#ifndef _WIN32
TEST_F(HiddenCommandTest, InterpreterThatCannotStartIsReportedWhateverTheLogFlag) {
  // With cmd.exe gone, the spawn fails with error 2, and the failure reaches stderr and the log
  // even though logExitCode is false.
  machine_.Remove(L"C:\\Windows\\system32\\cmd.exe");
  EXPECT_FALSE(Run("exit 0", 15000, false));
  EXPECT_EQ(stderr_, "RunHiddenCommand failed (2): exit 0\n");
  EXPECT_EQ(TunnelLogLines(machine_), "@ CMD spawn fail (2): exit 0\r\n");
}

TEST_F(HiddenCommandTest, CommandsRunWithoutAWindow) {
  machine_.Remove(L"C:\\window.txt");
  const std::string marker = machine_.HostPath(L"C:\\window.txt").string();
  // test_child writes the NORVANE_SIM_WINDOW value it sees into the marker, which shows how the
  // simulated host started it.
  EXPECT_TRUE(Run(TestChild() + " envfile " + marker + "=NORVANE_SIM_WINDOW", 15000, true));
  EXPECT_EQ(machine_.ReadFile(L"C:\\window.txt"), "hidden");
}
#endif

}  // namespace
