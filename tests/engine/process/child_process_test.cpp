#include "engine/process/child_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

using namespace norvane;

namespace {

using norvane::test::ReadAll;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

// Starts test_child with the steps; its stdout and stderr go to one pipe
// whose read end is in child.stdout_read.
void StartTestChild(const std::string& steps, ChildProcess* child,
                    std::uint32_t* processId = nullptr) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, true));
  platform::SetHandleInheritable(readEnd, false);
  std::vector<char> commandLine = Writable(TestChildLine(steps));
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles | platform::kStartfUseShowWindow;
  startup.stdOutput = writeEnd;
  startup.stdError = writeEnd;
  platform::ProcessInformation info;
  // Wine now and then fails a process creation on a fresh prefix; a second
  // try there succeeds. The error is shown so that a real failure is seen.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = platform::CreateProcessA(nullptr, commandLine.data(), true, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &info);
    if (!started) std::cerr << "CreateProcessA failed, error " << platform::GetLastError() << "\n";
  }
  platform::CloseHandle(writeEnd);
  ASSERT_TRUE(started);
  child->process = info.process;
  child->thread = info.thread;
  child->stdout_read = readEnd;
  if (processId != nullptr) *processId = info.processId;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(ChildProcessTest, EmptyRecordIsNotRunningAndClosesQuietly) {
  ChildProcess child;
  EXPECT_FALSE(child.IsRunning());
  child.Terminate();
  child.Close();
  child.process = platform::kInvalidHandleValue;
  EXPECT_FALSE(child.IsRunning());
  child.Terminate();
  EXPECT_EQ(child.process, nullptr);
}

TEST_F(ChildProcessTest, RunningChildIsRunningUntilItExits) {
  ChildProcess child;
  StartTestChild("out ready sleep 20000", &child);
  EXPECT_TRUE(child.IsRunning());
  child.Terminate();
  EXPECT_FALSE(child.IsRunning());
  EXPECT_EQ(child.process, nullptr);
  EXPECT_EQ(child.thread, nullptr);
  EXPECT_EQ(child.stdout_read, nullptr);
}

TEST_F(ChildProcessTest, ExitCode259CountsAsStillActive) {
  ChildProcess child;
  StartTestChild("exit 259", &child);
  ASSERT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  EXPECT_TRUE(child.IsRunning());

  ChildProcess ended;
  StartTestChild("exit 0", &ended);
  ASSERT_EQ(platform::WaitForSingleObject(ended.process, 10000), platform::kWaitObject0);
  EXPECT_FALSE(ended.IsRunning());
}

// The child ends by itself a second after it is asked to: a grace shorter
// than that would kill it, and a killed child ends with the code 0 that
// Close gives it instead of its own.
TEST_F(ChildProcessTest, CloseGivesAChildOverASecondToEndByItself) {
  ChildProcess child;
  std::uint32_t processId = 0;
  StartTestChild("out ready sleep 1000 exit 7", &child, &processId);
  const platform::Handle watched = platform::OpenProcess(
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, processId);
  ASSERT_NE(watched, nullptr);
  char ready[5] = {};
  std::uint32_t bytesRead = 0;
  ASSERT_TRUE(platform::ReadFile(child.stdout_read, ready, sizeof ready, &bytesRead));
  ASSERT_EQ(std::string(ready, bytesRead), "ready");
  child.Close();
  std::uint32_t exitCode = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(watched, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  platform::CloseHandle(watched);
}

TEST_F(ChildProcessTest, CloseKillsAChildThatKeepsRunning) {
  ChildProcess child;
  StartTestChild("sleep 30000", &child);
  platform::Handle readEnd = child.stdout_read;
  child.stdout_read = nullptr;  // handed over, as to a pump
  child.Close();
  EXPECT_EQ(child.process, nullptr);
  // The killed child held the only write end, so the read ends at once.
  EXPECT_EQ(ReadAll(readEnd), "");
  platform::CloseHandle(readEnd);
}

TEST_F(ChildProcessTest, HandedOverReadEndsStayOpen) {
  for (const bool patient : {false, true}) {
    ChildProcess child;
    StartTestChild("out hello", &child);
    platform::Handle readEnd = child.stdout_read;
    child.stdout_read = nullptr;
    ASSERT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
    patient ? child.Close() : child.Terminate();
    EXPECT_EQ(ReadAll(readEnd), "hello");
    EXPECT_TRUE(platform::CloseHandle(readEnd));
  }
}

}  // namespace
