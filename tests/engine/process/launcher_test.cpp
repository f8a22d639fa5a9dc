#include "engine/process/launcher.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

using namespace norvane;

namespace {

using norvane::test::TestChildLine;
using norvane::test::TestMachine;

// A long-lived child started while another thread holds the inheritable
// write end of a capture's pipe: the child gets no copy of it, so the
// capture's pipe ends when the capture closes its end.
TEST(LauncherTest, ChildHoldsNoOtherPipeOfThisProcess) {
  TestMachine machine;
  platform::Handle captureRead = nullptr;
  platform::Handle captureWrite = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&captureRead, &captureWrite, true));
  ChildLaunch launch;
  launch.commandLine = TestChildLine("out ready sleep 20000");
  launch.output = ChildOutput::kSeparatePipes;
  const LaunchedChild child = LaunchChild(launch);
  ASSERT_TRUE(child.started) << child.error;
  platform::CloseHandle(captureWrite);

  char ready[5] = {};
  std::uint32_t count = 0;
  ASSERT_TRUE(platform::ReadFile(child.stdoutRead.Get(), ready, sizeof ready, &count));
  EXPECT_EQ(std::string(ready, count), "ready");
  EXPECT_FALSE(platform::PeekNamedPipe(captureRead, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  platform::TerminateProcess(child.process.Get(), 1);
  platform::CloseHandle(captureRead);
}

}  // namespace
