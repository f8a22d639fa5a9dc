/*
 * Checks ChildProcess, the record of a child's process, thread and stdout read handles. It covers
 * when the record counts as running and how Terminate and Close end the child and clear the
 * handles. StartTestChild runs test_child with scripted steps and fills the record. The tests then
 * watch the process, its exit code, its output and a marker file.
 */
#include "engine/child_process.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::ReadAll;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

// Starts test_child with the steps; its stdout and stderr go to one pipe
// whose read end is in child.stdout_read.
void StartTestChild(const std::string& steps, ChildProcess* child) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, true));
  // Only the write end goes to the child; the read end stays in this process.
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
  // Once the parent drops its copy, the child holds the only write end, so reads end when the
  // child exits.
  platform::CloseHandle(writeEnd);
  ASSERT_TRUE(started);
  child->process = info.process;
  child->thread = info.thread;
  child->stdout_read = readEnd;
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
  // An invalid handle value also reads as not running, and Terminate resets it to null.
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
  // Terminate ends the child and clears all three handles.
  EXPECT_FALSE(child.IsRunning());
  EXPECT_EQ(child.process, nullptr);
  EXPECT_EQ(child.thread, nullptr);
  EXPECT_EQ(child.stdout_read, nullptr);
}

TEST_F(ChildProcessTest, ExitCode259CountsAsStillActive) {
  ChildProcess child;
  StartTestChild("exit 259", &child);
  ASSERT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  // The process has exited yet still reads as running. IsRunning goes by the exit code, and 259 is
  // the still-active value.
  EXPECT_TRUE(child.IsRunning());

  ChildProcess ended;
  StartTestChild("exit 0", &ended);
  ASSERT_EQ(platform::WaitForSingleObject(ended.process, 10000), platform::kWaitObject0);
  EXPECT_FALSE(ended.IsRunning());
}

TEST_F(ChildProcessTest, CloseLetsAChildThatEndsSoonFinish) {
  const std::wstring marker = L"C:\\finished.txt";
  machine_.Remove(marker);
  const std::string markerHost = machine_.HostPath(marker).string();
  ChildProcess child;
  // The child pauses briefly before writing the marker, and Close waits long enough for the write.
  StartTestChild("sleep 300 write " + markerHost + "=done", &child);
  child.Close();
  EXPECT_EQ(machine_.ReadFile(marker), "done");
}

TEST_F(ChildProcessTest, CloseKillsAChildThatKeepsRunning) {
  ChildProcess child;
  StartTestChild("sleep 30000", &child);
  platform::Handle readEnd = child.stdout_read;
  child.stdout_read = nullptr;  // handed over, as to a pump
  // This child outlasts the wait in Close, so Close kills it.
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
    // Whether the child ends through Close or Terminate, a read end taken out of the record stays
    // open. Its buffered output is still read, and the handle then closes successfully.
    patient ? child.Close() : child.Terminate();
    EXPECT_EQ(ReadAll(readEnd), "hello");
    EXPECT_TRUE(platform::CloseHandle(readEnd));
  }
}

}  // namespace
