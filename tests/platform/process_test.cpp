/*
 * Tests how child processes are started, waited on, ended and cleaned up through the platform
 * layer. Most tests run test_child, a helper program whose command-line steps decide what it
 * prints, how long it sleeps and what code it exits with. Each test makes the calls a program
 * would (CreateProcessA, WaitForSingleObject, GetExitCodeProcess, TerminateProcess, CloseHandle
 * and the job-object calls), so it must close the handles it gets back itself. RunToEnd and
 * StartPiped from the test support start a child and collect its output. gtest builds a fresh
 * fixture, and with it a fresh TestMachine, for every test.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/job.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::Finished;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

class ProcessTest : public ::testing::Test {
 protected:
  // Starts test_child with the steps, its output nowhere.
  platform::ProcessInformation Start(const std::string& steps) {
    // CreateProcessA takes a writable char buffer, so the command line is copied into a vector
    // that stays alive until the call returns.
    std::vector<char> line = Writable(TestChildLine(steps));
    platform::ProcessInformation child;
    EXPECT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                         nullptr, nullptr, platform::StartupInfo{}, &child));
    // A failed start is only recorded by EXPECT_TRUE, so callers get the information back whether
    // or not the child runs.
    return child;
  }

  TestMachine machine_;
};

// Each case checks that the full unsigned 32-bit code comes back. 256 needs more than 8 bits. 259
// equals kStillActive, so a finished process can report the value a running one does. 305419896 is
// 0x12345678, and -1 wraps to 4294967295, which is 2^32 − 1. A child whose steps never exit is
// expected to end with 0.
TEST_F(ProcessTest, ExitCodesKeepTheir32Bits) {
  const struct {
    const char* steps;
    std::uint32_t exitCode;
  } cases[] = {
      {"exit 0", 0},
      {"exit 5", 5},
      {"exit 256", 256},
      {"exit 259", platform::kStillActive},
      {"exit 305419896", 0x12345678},
      {"exit -1", 4294967295u},
      {"out no-exit-step", 0},
  };
  // Streaming c.steps into each assertion names the case that failed.
  for (const auto& c : cases) {
    const Finished run = RunToEnd(TestChildLine(c.steps));
    ASSERT_TRUE(run.started) << c.steps;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.steps;
  }
}

// The child sleeps 20000 ms, far longer than these checks take, so its process and its main thread
// both stay unsignaled until TerminateProcess sets code 7 and signals both.
TEST_F(ProcessTest, RunningProcessIsStillActiveUntilTerminated) {
  const platform::ProcessInformation child = Start("sleep 20000");
  EXPECT_NE(child.processId, 0u);
  std::uint32_t exitCode = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(child.process, &exitCode));
  EXPECT_EQ(exitCode, platform::kStillActive);
  // The 50 ms wait must time out, while the zero wait on the thread handle shows the thread is not
  // yet signaled either.
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 50), platform::kWaitTimeout);
  EXPECT_EQ(platform::WaitForSingleObject(child.thread, 0), platform::kWaitTimeout);

  EXPECT_TRUE(platform::TerminateProcess(child.process, 7));
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObject(child.thread, 10000), platform::kWaitObject0);
  ASSERT_TRUE(platform::GetExitCodeProcess(child.process, &exitCode));
  EXPECT_EQ(exitCode, 7u);

  // A process that has ended keeps its exit code.
  platform::TerminateProcess(child.process, 9);
  // The second TerminateProcess's result is left unchecked; what matters is that 9 did not replace
  // 7.
  ASSERT_TRUE(platform::GetExitCodeProcess(child.process, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  // Both handles from CreateProcessA belong to the test, and closing them still succeeds after the
  // process has ended.
  EXPECT_TRUE(platform::CloseHandle(child.process));
  EXPECT_TRUE(platform::CloseHandle(child.thread));
}

// The kInfinite wait returns once the child exits with 4. The following zero-timeout wait shows
// the handle stays signaled rather than being reset by the first wait.
TEST_F(ProcessTest, EndedProcessSignalsWithoutTimeout) {
  const platform::ProcessInformation child = Start("exit 4");
  EXPECT_EQ(platform::WaitForSingleObject(child.process, platform::kInfinite),
            platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 0), platform::kWaitObject0);
  std::uint32_t exitCode = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(child.process, &exitCode));
  EXPECT_EQ(exitCode, 4u);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
}

TEST_F(ProcessTest, ProgramIsFoundAsWindowsFindsIt) {
  // CreateProcessA takes narrow strings, so the path is converted to the ANSI code page. It must
  // outlive cases, which keeps a pointer into it.
  const std::string applicationName = platform::WideToAnsi(TestMachine::TestChildPath());
  const struct {
    const char* applicationName;
    std::string commandLine;
  } cases[] = {
      // A bare name is found in the folder of the running program, and
      // ".exe" is added to a name without an extension.
      {nullptr, "test_child.exe exit 3"},
      {nullptr, "test_child exit 3"},
      {nullptr, TestChildLine("exit 3")},
      // With an application name the command line is only passed on.
      {applicationName.c_str(), "anything exit 3"},
  };
  // Every case expects exit code 3, so a run that started the wrong program or misread the steps
  // fails on the code.
  for (const auto& c : cases) {
    const Finished run = RunToEnd(c.commandLine, c.applicationName);
    ASSERT_TRUE(run.started) << c.commandLine;
    EXPECT_EQ(run.exitCode, 3u) << c.commandLine;
  }
}

// A bare name that is not found fails with kErrorFileNotFound. A full path into a folder that does
// not exist may report either error, so both are accepted.
TEST_F(ProcessTest, MissingProgramIsNotStarted) {
  std::vector<char> line = Writable("no_such_program_for_norvane.exe exit 0");
  platform::ProcessInformation child;
  EXPECT_FALSE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                        nullptr, nullptr, platform::StartupInfo{}, &child));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

  EXPECT_FALSE(platform::CreateProcessA("C:\\no\\such\\folder\\program.exe", line.data(), false,
                                        platform::kCreateNoWindow, nullptr, nullptr,
                                        platform::StartupInfo{}, &child));
  // The error is read at once, before any other call can replace it.
  const std::uint32_t error = platform::GetLastError();
  EXPECT_TRUE(error == platform::kErrorPathNotFound || error == platform::kErrorFileNotFound)
      << error;
}

// Each arguments string is what CreateProcess receives; printed is what test_child writes after
// the C runtime splits it. Quotes group spaces, and a backslash before a quote makes the quote
// literal. Other backslashes stay as they are, except that pairs before a quote halve. In "a\\\\"
// the four backslashes before the closing quote become two and the quote ends the group;
// test_child's own decoding then leaves one. The tab separates arguments as a space would, giving
// two out steps.
TEST_F(ProcessTest, ArgumentsFollowTheRuntimeRules) {
  const struct {
    const char* arguments;
    const char* printed;
  } cases[] = {
      {R"(out "a b")", "a b"},
      {R"(out "a \"b\" c")", R"(a "b" c)"},
      // test_child decodes "\\" to one backslash.
      {R"(out a\\\\b)", R"(a\\b)"},
      {R"(out "a\\\\")", R"(a\)"},
      {R"(out a\"b)", R"(a"b)"},
      {"out a\tout b", "ab"},
  };
  for (const auto& c : cases) {
    const Finished run = RunToEnd(TestChildLine(c.arguments));
    EXPECT_EQ(run.out, c.printed) << c.arguments;
  }
}

// A handle value the process was never given is refused with kErrorInvalidHandle rather than
// ignored.
TEST_F(ProcessTest, ClosingAnUnknownHandleFails) {
  EXPECT_FALSE(platform::CloseHandle(reinterpret_cast<platform::Handle>(0x7FF0)));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

TEST_F(ProcessTest, SystemFolderHoldsTheInterpreter) {
  const std::wstring system = platform::GetSystemDirectoryW();
  std::wstring lower;
  for (wchar_t c : system) lower += static_cast<wchar_t>(std::towlower(c));
  EXPECT_EQ(lower, L"c:\\windows\\system32");
  platform::FileAttributeData data;
  EXPECT_TRUE(platform::GetFileAttributesExW(system + L"\\cmd.exe", &data));
}

// cmd.exe, started suspended and put into a kill-on-close job before it
// runs, starts a test_child that holds the pipe's only write end: closing
// the job's handle ends both, so the pipe ends at once and "late" never
// comes.
TEST_F(ProcessTest, ClosingAKillOnCloseJobEndsTheProcessesItsProcessStarted) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  // The pipe is made inheritable, and then the read end is excluded, so only the write end is
  // meant to reach a child.
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, true));
  platform::SetHandleInheritable(readEnd, false);
  const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
  std::vector<char> line =
      Writable("cmd.exe /C " + TestChildLine("out ready sleep 20000 out late"));
  platform::StartupInfo startup;
  // kStartfUseStdHandles makes the child write stdout and stderr to writeEnd, and inheritedHandles
  // limits what is passed down to that handle.
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = writeEnd;
  startup.stdError = writeEnd;
  startup.inheritedHandles = {writeEnd};
  platform::ProcessInformation child;
  // The process is created suspended so it joins the job before cmd.exe can start test_child; a
  // process started inside a job is in that job too, so the grandchild ends with it.
  ASSERT_TRUE(platform::CreateProcessA(interpreter.c_str(), line.data(), true,
                                       platform::kCreateNoWindow | platform::kCreateSuspended,
                                       nullptr, nullptr, startup, &child));
  // The parent's copy of the write end is closed at once. A pipe reports broken only after every
  // write end is closed, so keeping this copy would make the final ReadFile block.
  platform::CloseHandle(writeEnd);
  const platform::Handle job = platform::CreateJobObjectW();
  ASSERT_NE(job, nullptr);
  platform::JobObjectExtendedLimitInformation limits;
  limits.BasicLimitInformation.LimitFlags = platform::kJobObjectLimitKillOnJobClose;
  EXPECT_TRUE(platform::SetInformationJobObject(job, limits));
  EXPECT_TRUE(platform::AssignProcessToJobObject(job, child.process));
  // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
  EXPECT_EQ(platform::ResumeThread(child.thread), 1u);

  // The buffer holds exactly the five bytes of "ready", so this read does not take later output.
  char ready[5] = {};
  std::uint32_t count = 0;
  ASSERT_TRUE(platform::ReadFile(readEnd, ready, sizeof ready, &count));
  EXPECT_EQ(std::string(ready, count), "ready");
  // Closing the job's only handle ends cmd.exe and test_child while test_child still sleeps.
  EXPECT_TRUE(platform::CloseHandle(job));
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  char rest[8] = {};
  // On failure the bytes that did arrive are printed, which would show "late".
  EXPECT_FALSE(platform::ReadFile(readEnd, rest, sizeof rest, &count)) << std::string(rest, count);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  for (const platform::Handle handle : {readEnd, child.process, child.thread}) {
    platform::CloseHandle(handle);
  }
}

// Windows closes the handles of a process that ends, however it ends: the
// kill-on-close job its maker held open ends its processes with it.
TEST_F(ProcessTest, AKillOnCloseJobEndsItsProcessesWhenItsMakerIsTerminated) {
  // The maker runs with piped standard streams. Its first output is parsed as a decimal process id
  // and opened with only the rights needed to wait on it.
  norvane::test::PipedChild maker =
      norvane::test::StartPiped(TestChildLine("jobchild 60000 sleep 60000"), ".");
  ASSERT_TRUE(maker.started);
  char text[16] = {};
  std::uint32_t count = 0;
  // At most 15 bytes are read. std::stoul throws if they do not begin with digits, which fails the
  // test.
  ASSERT_TRUE(platform::ReadFile(maker.output, text, sizeof text - 1, &count));
  const auto inJob = static_cast<std::uint32_t>(std::stoul(std::string(text, count)));
  const platform::Handle child = platform::OpenProcess(
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, inJob);
  ASSERT_NE(child, nullptr);
  // Terminating the maker closes its handles, the job's among them. The 10-second wait is the
  // bound within which the opened process must then end.
  EXPECT_TRUE(platform::TerminateProcess(maker.process.process, 9));
  EXPECT_EQ(platform::WaitForSingleObject(child, 10000), platform::kWaitObject0);
  for (const platform::Handle handle : {child, maker.process.process, maker.process.thread,
                                        maker.input, maker.output, maker.error}) {
    platform::CloseHandle(handle);
  }
}

// The path from OwnProgramPath must name an existing file, not a directory, and must contain
// platform_test.
TEST_F(ProcessTest, ModuleFileNameNamesThisProgram) {
  const std::wstring self = TestMachine::OwnProgramPath();
  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesExW(self, &data)) << platform::WideToAnsi(self);
  EXPECT_EQ(data.fileAttributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_NE(self.find(L"platform_test"), std::wstring::npos);
}

}  // namespace
