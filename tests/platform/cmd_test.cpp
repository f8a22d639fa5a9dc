/*
 * Runs command lines through cmd.exe, mostly through the RunCmd helper and once directly with
 * CreateProcessA. The tests check exit codes, printed output and quote handling, and that a
 * started program keeps running after its interpreter is killed. TearDown removes the tool folder,
 * which only the quoted-path test fills.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::Finished;
using norvane::test::Quoted;
using norvane::test::RunCmd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

// The folder name holds blanks, so a program inside it has to be quoted.
constexpr wchar_t kToolFolder[] = L"C:\\ProgramData\\Norvane Platform Tools";

class CmdTest : public ::testing::Test {
 protected:
  void TearDown() override { machine_.Remove(kToolFolder); }

  TestMachine machine_;
};

TEST_F(CmdTest, ExitSetsTheExitCode) {
  const struct {
    const char* command;
    std::uint32_t exitCode;
  } cases[] = {
      {"exit 5", 5},     {"exit", 0}, {"EXIT 3", 3}, {"exit /b 7", 7}, {"exit -1", 4294967295u},
      {"exit 259", 259},
  };
  for (const auto& c : cases) {
    const Finished run = RunCmd(c.command);
    ASSERT_TRUE(run.started) << c.command;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.command;
  }
}

TEST_F(CmdTest, UnknownCommandEndsWith9009) {
  const Finished run = RunCmd("no_such_tool_for_norvane /x");
  EXPECT_EQ(run.exitCode, 9009u);
  // The error output names the command that could not be found.
  EXPECT_NE(run.err.find("no_such_tool_for_norvane"), std::string::npos) << run.err;
}

TEST_F(CmdTest, RunsAProgramWithItsArgumentsAndExitCode) {
  const struct {
    std::string command;
    std::string out;
  } cases[] = {
      {TestChildLine("out hi exit 3"), "hi"},
      // A leading quote goes, together with the line's last quote.
      {"\"" + TestChildLine("out \"a b\" exit 3") + "\"", "a b"},
  };
  for (const auto& c : cases) {
    const Finished run = RunCmd(c.command);
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_EQ(run.exitCode, 3u) << c.command;
  }
}

TEST_F(CmdTest, QuotedProgramPathWithABlankKeepsItsQuotes) {
  const std::wstring program = std::wstring(kToolFolder) + L"\\child.exe";
  std::filesystem::create_directories(machine_.HostPath(kToolFolder));
  std::filesystem::copy_file(machine_.HostPath(TestMachine::TestChildPath()),
                             machine_.HostPath(program));
  // The quoted path reaches the interpreter whole, so the copied child in the folder with blanks
  // runs and returns its code.
  const Finished run = RunCmd(Quoted(program) + " out kept exit 4");
  EXPECT_EQ(run.out, "kept");
  EXPECT_EQ(run.exitCode, 4u);
}

TEST_F(CmdTest, ProgramOutlivesTheInterpreterThatIsKilled) {
  const std::wstring marker = L"C:\\ProgramData\\norvane-cmd-outlived.txt";
  machine_.Remove(marker);
  const std::string hostMarker = machine_.HostPath(marker).string();
  // The child writes "started", sleeps, then writes ",done". Killing cmd.exe in between must not
  // stop it.
  std::vector<char> line =
      Writable("cmd.exe /C " + TestChildLine("write " + hostMarker + "=started sleep 1000 write " +
                                             hostMarker + "=,done"));
  const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
  platform::ProcessInformation cmd;
  ASSERT_TRUE(platform::CreateProcessA(interpreter.c_str(), line.data(), false,
                                       platform::kCreateNoWindow, nullptr, nullptr,
                                       platform::StartupInfo{}, &cmd));
  const auto waitFor = [&](const std::string& text) {
    // Polls up to 600 times at 50 ms, about 30 seconds. It then returns whatever the file holds,
    // so a timeout shows up as a mismatch rather than a hang.
    for (int i = 0; i < 600 && machine_.ReadFile(marker) != text; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return machine_.ReadFile(marker);
  };
  EXPECT_EQ(waitFor("started"), "started");
  ASSERT_TRUE(platform::TerminateProcess(cmd.process, 1));
  EXPECT_EQ(platform::WaitForSingleObject(cmd.process, 10000), platform::kWaitObject0);
  platform::CloseHandle(cmd.process);
  platform::CloseHandle(cmd.thread);
  EXPECT_EQ(waitFor("started,done"), "started,done");
  machine_.Remove(marker);
}

}  // namespace
