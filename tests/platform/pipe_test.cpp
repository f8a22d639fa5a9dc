/*
 * Checks the platform's anonymous pipes: written bytes arrive in order, a peek counts unread bytes
 * without taking them, and a pipe breaks only once every write end is closed and what was written
 * has been read. A write end can live in this process or in a child. The child tests show how
 * inheritance decides that. With inheritance off the child holds no copy of the write end. With it
 * on the child holds the inheritable write end unless a handle list leaves it out, and a
 * terminated child's copies close with it.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::Finished;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

class PipeTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(PipeTest, CarriesBytesAndBreaksWhenTheWritersAreGone) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, false));
  std::uint32_t count = 0;
  ASSERT_TRUE(platform::WriteFile(writeEnd, "hello", 5, &count));
  EXPECT_EQ(count, 5u);
  ASSERT_TRUE(platform::PeekNamedPipe(readEnd, &count));
  EXPECT_EQ(count, 5u);

  char buffer[16] = {};
  // Reads three of the five bytes, so two stay behind for the peek after the writer closes.
  ASSERT_TRUE(platform::ReadFile(readEnd, buffer, 3, &count));
  EXPECT_EQ(std::string(buffer, count), "hel");
  EXPECT_TRUE(platform::CloseHandle(writeEnd));
  // What was written before the last writer left is still there.
  ASSERT_TRUE(platform::PeekNamedPipe(readEnd, &count));
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(platform::ReadFile(readEnd, buffer, sizeof buffer, &count));
  EXPECT_EQ(std::string(buffer, count), "lo");

  // With the writer gone and nothing left, both peek and read fail with broken pipe, and the read
  // reports zero bytes.
  EXPECT_FALSE(platform::PeekNamedPipe(readEnd, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  EXPECT_FALSE(platform::ReadFile(readEnd, buffer, sizeof buffer, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(platform::CloseHandle(readEnd));
}

TEST_F(PipeTest, EmptyPipeWithAWriterPeeksZero) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, false));
  // count starts at 99 so the test sees the peek write zero rather than leave the value alone.
  std::uint32_t count = 99;
  ASSERT_TRUE(platform::PeekNamedPipe(readEnd, &count));
  EXPECT_EQ(count, 0u);
  platform::CloseHandle(readEnd);
  platform::CloseHandle(writeEnd);
}

TEST_F(PipeTest, WriteWithoutAReaderFails) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, false));
  platform::CloseHandle(readEnd);
  std::uint32_t count = 0;
  // With the only read end closed, the write fails and reports no bytes written.
  EXPECT_FALSE(platform::WriteFile(writeEnd, "x", 1, &count));
  EXPECT_EQ(count, 0u);
  platform::CloseHandle(writeEnd);
}

TEST_F(PipeTest, ChildStandardHandlesAreRedirected) {
  // 200000 filler bytes between the two out steps check that all standard output arrives in order
  // and apart from standard error.
  const Finished run = RunToEnd(TestChildLine("out hello err oops outfill 200000 out ! exit 6"));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "hello" + std::string(200000, 'x') + "!");
  EXPECT_EQ(run.err, "oops");
  EXPECT_EQ(run.exitCode, 6u);
}

// Our pipe's write end is inheritable; whether the sleeping child holds a copy
// decides whether closing ours ends the pipe.
class InheritanceTest : public PipeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InheritanceTest, ChildHoldsInheritableHandlesOnlyWhenItInherits) {
  const bool inherit = GetParam();
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, true));
  std::vector<char> line = Writable(TestChildLine("sleep 20000"));
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), inherit, platform::kCreateNoWindow,
                                       nullptr, nullptr, platform::StartupInfo{}, &child));
  // After this close, the only other write end is the child's inherited copy, if it has one.
  platform::CloseHandle(writeEnd);

  std::uint32_t count = 0;
  // Peek succeeds only while some write end is open, so it returns true exactly when the child
  // inherited.
  EXPECT_EQ(platform::PeekNamedPipe(readEnd, &count), inherit);
  std::uint32_t exitCode = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(child.process, &exitCode));
  // Still active shows the child, and any copy it holds, was alive when the peek ran.
  EXPECT_EQ(exitCode, platform::kStillActive);

  platform::TerminateProcess(child.process, 1);
  ASSERT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  // The child's copy goes with the child.
  char buffer[4];
  EXPECT_FALSE(platform::ReadFile(readEnd, buffer, sizeof buffer, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  platform::CloseHandle(readEnd);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
}

// Runs the inheritance test once with inheritance off and once with it on.
INSTANTIATE_TEST_SUITE_P(InheritHandles, InheritanceTest, ::testing::Bool());

// Two inheritable pipes, as two threads make them for two children at once:
// the child whose handle list names only its own write end holds no copy of
// the other, so that pipe ends as soon as ours is closed.
TEST_F(PipeTest, ChildWithAHandleListInheritsOnlyTheListedHandles) {
  platform::Handle ownRead = nullptr;
  platform::Handle ownWrite = nullptr;
  platform::Handle otherRead = nullptr;
  platform::Handle otherWrite = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&ownRead, &ownWrite, true));
  ASSERT_TRUE(platform::CreatePipe(&otherRead, &otherWrite, true));
  std::vector<char> line = Writable(TestChildLine("out ready sleep 20000"));
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = ownWrite;
  // Only the child's own write end is listed, though both pipes' write ends are inheritable and
  // inheritance is on.
  startup.inheritedHandles = {ownWrite};
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &child));
  platform::CloseHandle(ownWrite);
  platform::CloseHandle(otherWrite);

  char ready[5] = {};
  std::uint32_t count = 0;
  // Reading ready first shows the child has started, so its handles are in place before the other
  // pipe is checked.
  ASSERT_TRUE(platform::ReadFile(ownRead, ready, sizeof ready, &count));
  EXPECT_EQ(std::string(ready, count), "ready");
  // The other pipe's only write end was ours, so it is already broken.
  EXPECT_FALSE(platform::PeekNamedPipe(otherRead, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);

  platform::TerminateProcess(child.process, 1);
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 10000), platform::kWaitObject0);
  for (const platform::Handle handle : {ownRead, otherRead, child.process, child.thread}) {
    platform::CloseHandle(handle);
  }
}

}  // namespace
