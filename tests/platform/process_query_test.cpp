// Reaching processes the caller did not start: Toolhelp snapshots,
// OpenProcess and what its handles allow, and process tokens.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/toolhelp.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

// Longest wait for a child to end, in milliseconds.
constexpr std::uint32_t kEndWaitMs = 30000;

// Lowers each character so program names and paths compare without regard to the case the system
// reports.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// test_child running the steps, ended when the test is done with it.
class RunningChild {
 public:
  // Starts test_child with inheritance off and no window; a failed start is recorded and leaves
  // started_ false, so the destructor touches no handle.
  explicit RunningChild(const std::string& steps) {
    std::vector<char> line = Writable(TestChildLine(steps));
    started_ = platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                        nullptr, nullptr, platform::StartupInfo{}, &info_);
    EXPECT_TRUE(started_) << steps << ": error " << platform::GetLastError();
  }
  // Terminates the child whether or not the test let it end, so a test that stops early leaves no
  // sleeping process, then closes both handles.
  ~RunningChild() {
    if (!started_) return;
    platform::TerminateProcess(info_.process, 1);
    platform::CloseHandle(info_.process);
    platform::CloseHandle(info_.thread);
  }
  // Copying is deleted so each handle pair is closed by one object only.
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  std::uint32_t Id() const { return info_.processId; }
  std::string IdText() const { return std::to_string(info_.processId); }

  // The exit code, once the child has ended.
  std::uint32_t ExitCode() const {
    // Waits up to kEndWaitMs; a child still running after that fails the test, and the code read
    // then is the still-active value.
    EXPECT_EQ(platform::WaitForSingleObject(info_.process, kEndWaitMs), platform::kWaitObject0);
    std::uint32_t code = 0;
    EXPECT_TRUE(platform::GetExitCodeProcess(info_.process, &code));
    return code;
  }

 private:
  platform::ProcessInformation info_;
  bool started_ = false;
};

// Copies every entry of a process snapshot, walking it with First and then Next until a call
// returns false.
std::vector<platform::ProcessEntry32W> SnapshotProcesses() {
  std::vector<platform::ProcessEntry32W> entries;
  const platform::Handle snapshot =
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0);
  EXPECT_NE(snapshot, platform::kInvalidHandleValue);
  platform::ProcessEntry32W entry;
  for (bool more = platform::Process32FirstW(snapshot, &entry); more;
       more = platform::Process32NextW(snapshot, &entry)) {
    entries.push_back(entry);
  }
  // The walk must end because the list ran out, not because of another error.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreFiles);
  platform::CloseHandle(snapshot);
  return entries;
}

// Linear search by process id; the pointer points into entries and is valid only while that vector
// lives.
const platform::ProcessEntry32W* FindEntry(const std::vector<platform::ProcessEntry32W>& entries,
                                           std::uint32_t pid) {
  for (const platform::ProcessEntry32W& entry : entries) {
    if (entry.th32ProcessID == pid) return &entry;
  }
  return nullptr;
}

class ProcessQueryTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(ProcessQueryTest, SnapshotListsAChildWithItsProgramAndParent) {
  const RunningChild child("sleep 30000");
  const std::vector<platform::ProcessEntry32W> entries = SnapshotProcesses();
  const platform::ProcessEntry32W* found = FindEntry(entries, child.Id());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Lower(found->szExeFile), L"test_child.exe");
  // The child was started by this process, so its parent id is ours; our own process must be in
  // the snapshot too.
  EXPECT_EQ(found->th32ParentProcessID, platform::GetCurrentProcessId());
  EXPECT_NE(FindEntry(entries, platform::GetCurrentProcessId()), nullptr);
}

TEST_F(ProcessQueryTest, OpenedProcessNamesItsProgram) {
  const RunningChild child("sleep 30000");
  const platform::Handle process =
      platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, child.Id());
  ASSERT_NE(process, nullptr) << platform::GetLastError();
  const std::wstring expected = Lower(TestMachine::TestChildPath());

  wchar_t buffer[1024];
  // size goes in as the buffer's capacity in characters and comes out as the length written
  // without the terminator.
  std::uint32_t size = 1024;
  ASSERT_TRUE(platform::QueryFullProcessImageNameW(process, 0, buffer, &size));
  EXPECT_EQ(Lower(std::wstring(buffer, size)), expected);

  // The buffer must hold the terminator too.
  size = static_cast<std::uint32_t>(expected.size());
  EXPECT_FALSE(platform::QueryFullProcessImageNameW(process, 0, buffer, &size));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
  size = static_cast<std::uint32_t>(expected.size()) + 1;
  ASSERT_TRUE(platform::QueryFullProcessImageNameW(process, 0, buffer, &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(buffer[size], L'\0');
  platform::CloseHandle(process);
}

TEST_F(ProcessQueryTest, IdsOfNoRunningProcessAreRefused) {
  // Id 0 and an id no process has are both refused with invalid parameter.
  for (const std::uint32_t pid : {0u, 0xFFFFFFFCu}) {
    EXPECT_EQ(platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, pid), nullptr)
        << pid;
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter) << pid;
  }
}

TEST_F(ProcessQueryTest, TerminationByAnotherProcessGivesTheParentItsCode) {
  const RunningChild target("sleep 30000");
  // A second child ends the target with code 42; the parent reads that code through its own
  // handle.
  const auto killer = RunToEnd(TestChildLine("kill " + target.IdText() + "=42"));
  EXPECT_EQ(killer.exitCode, 0u);
  EXPECT_EQ(target.ExitCode(), 42u);

  const RunningChild opened("sleep 30000");
  // Opened with only the terminate right, which is all TerminateProcess needs; the wait in
  // ExitCode goes through the child's own handle.
  const platform::Handle process =
      platform::OpenProcess(platform::kProcessTerminate, false, opened.Id());
  ASSERT_NE(process, nullptr) << platform::GetLastError();
  EXPECT_TRUE(platform::TerminateProcess(process, 0x12345678));
  EXPECT_EQ(opened.ExitCode(), 0x12345678u);
  // Once it has ended, it keeps its code (Windows refuses the call with
  // ERROR_ACCESS_DENIED, Wine lets it pass).
  platform::TerminateProcess(process, 5);
  EXPECT_EQ(opened.ExitCode(), 0x12345678u);
  platform::CloseHandle(process);
}

TEST_F(ProcessQueryTest, AnotherProcessWaitsForTheEndAndReadsTheCode) {
  // 7 and a code that uses all 32 bits, so no part of the code is lost on the way.
  for (const std::uint32_t code : {7u, 0x12345678u}) {
    const RunningChild target("sleep 2000 exit " + std::to_string(code));
    const platform::Handle process = platform::OpenProcess(
        platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, target.Id());
    ASSERT_NE(process, nullptr) << platform::GetLastError();
    // The target sleeps for two seconds, so a zero wait times out and the code still reads as
    // still active.
    EXPECT_EQ(platform::WaitForSingleObject(process, 0), platform::kWaitTimeout);
    std::uint32_t exitCode = 0;
    ASSERT_TRUE(platform::GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, platform::kStillActive);

    // A third process waits for the target to end and prints the code it reads.
    const auto waiter = RunToEnd(TestChildLine("wait " + target.IdText()));
    EXPECT_EQ(waiter.out, std::to_string(code));
    EXPECT_EQ(platform::WaitForSingleObject(process, kEndWaitMs), platform::kWaitObject0);
    ASSERT_TRUE(platform::GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, code);
    platform::CloseHandle(process);
  }
}

TEST_F(ProcessQueryTest, HandleAllowsOnlyWhatItWasOpenedFor) {
  const RunningChild child("sleep 30000");
  const platform::Handle process =
      platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, child.Id());
  ASSERT_NE(process, nullptr) << platform::GetLastError();
  // The handle has only limited query rights, so both terminate and wait are refused with access
  // denied, the wait returning kWaitFailed.
  EXPECT_FALSE(platform::TerminateProcess(process, 1));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::WaitForSingleObject(process, 0), platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  platform::CloseHandle(process);
}

TEST_F(ProcessQueryTest, TokenTellsElevationAsTheChildSeesIt) {
  platform::Handle token = nullptr;
  ASSERT_TRUE(
      platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenQuery, &token));
  platform::TokenElevation elevation;
  std::uint32_t size = 0;
  // A zero-length buffer fails with insufficient buffer and reports the size TokenElevation needs.
  EXPECT_FALSE(
      platform::GetTokenInformation(token, platform::kTokenElevation, &elevation, 0, &size));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
  EXPECT_EQ(size, sizeof elevation);
  ASSERT_TRUE(platform::GetTokenInformation(token, platform::kTokenElevation, &elevation,
                                            sizeof elevation, &size));
  EXPECT_EQ(size, sizeof elevation);
  platform::CloseHandle(token);

  // A child runs with its parent's token.
  EXPECT_EQ(RunToEnd(TestChildLine("elevated token")).out,
            elevation.tokenIsElevated != 0 ? "1" : "0");
}

}  // namespace
