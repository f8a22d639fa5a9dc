// The standard handles: this process's, and a child's that it closes.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/handle.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::Finished;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;

TEST(ConsoleTest, EachStandardHandleIsOneHandle) {
  const platform::Handle input = platform::GetStdHandle(platform::kStdInputHandle);
  const platform::Handle output = platform::GetStdHandle(platform::kStdOutputHandle);
  const platform::Handle error = platform::GetStdHandle(platform::kStdErrorHandle);
  EXPECT_EQ(platform::GetStdHandle(platform::kStdOutputHandle), output);
  EXPECT_NE(output, error);
  EXPECT_NE(output, input);
  EXPECT_NE(output, platform::kInvalidHandleValue);

  EXPECT_EQ(platform::GetStdHandle(5), platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

TEST(ConsoleTest, ClosingTheStandardOutputHandleClosesTheOutput) {
  norvane::test::TestMachine machine;
  // The second write goes to the closed handle and ends the child with its
  // error; the C runtime's stdout is gone too.
  const Finished run =
      RunToEnd(TestChildLine("stdwrite before stdclose out out lost stdwrite after"));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "before");
  EXPECT_EQ(run.exitCode, platform::kErrorInvalidHandle);
}

}  // namespace
