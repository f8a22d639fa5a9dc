/*
 * Checks the output pumps and the OutputTail that a pump can share, feeding each pump a pipe whose
 * writer ends so the pump returns. Short inputs go through PipeWith, which fills the pipe before
 * the pump runs. Inputs larger than a pipe holds go through FedPipe, whose own thread writes while
 * the pump drains on the test thread. The tail tests run an Xray pump and a Tun2Socks pump one
 * after the other into one tail. They then read LastLine, whose wait depends on whether a stream
 * is still open.
 */
#include "engine/process/output_pumps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;

// A pipe holding the bytes with its write end closed, so a pump reads them
// and then sees the pipe break.
platform::Handle PipeWith(const std::string& bytes) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  EXPECT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, false));
  std::uint32_t written = 0;
  // The write runs before any reader exists, so it returns only because the few bytes fit in the
  // pipe.
  EXPECT_TRUE(platform::WriteFile(writeEnd, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                  &written));
  platform::CloseHandle(writeEnd);
  return readEnd;
}

// A pipe that a thread of its own fills with the bytes and then closes, for
// more than the pipe holds at once.
class FedPipe {
 public:
  // The read end is never closed here; it stays with whoever pumps it.
  explicit FedPipe(std::string bytes) {
    platform::Handle writeEnd = nullptr;
    EXPECT_TRUE(platform::CreatePipe(&readEnd_, &writeEnd, false));
    // The bytes are moved into the thread so they outlive the constructor.
    writer_ = std::thread([writeEnd, bytes = std::move(bytes)] {
      std::uint32_t written = 0;
      EXPECT_TRUE(platform::WriteFile(writeEnd, bytes.data(),
                                      static_cast<std::uint32_t>(bytes.size()), &written));
      // Closing after the write lets the pump see the pipe break and return.
      platform::CloseHandle(writeEnd);
    });
  }
  // The write finishes only once the pipe has been drained, so the read end must be pumped before
  // the FedPipe is destroyed, or this join blocks.
  ~FedPipe() { writer_.join(); }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  platform::Handle readEnd() const { return readEnd_; }

 private:
  platform::Handle readEnd_ = nullptr;
  std::thread writer_;
};

class OutputPumpsTest : public ::testing::Test {
 protected:
  // Clearing the logs folder keeps the log checks to this test's own lines.
  void SetUp() override { machine_.Remove(L"C:\\ProgramData\\Norvane\\logs"); }

  template <typename Pump>
  std::string PumpedToStderr(Pump pump, const std::string& bytes, const char* stream) {
    platform::Handle readEnd = PipeWith(bytes);
    ::testing::internal::CaptureStderr();
    pump(readEnd, stream);
    return ::testing::internal::GetCapturedStderr();
  }

  TestMachine machine_;
};

TEST_F(OutputPumpsTest, Tun2SocksChunkLosesTrailingLineEndsAndIsLogged) {
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, "abc\r\n", "stdout"), "[Tun2Socks stdout] abc\n");
  EXPECT_EQ(TunnelLogLines(machine_), "@ [tun2socks stdout] abc\r\n");
}

TEST_F(OutputPumpsTest, Tun2SocksKeepsLineEndsInsideAChunk) {
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, "one\ntwo\n\n", "stderr"),
            "[Tun2Socks stderr] one\ntwo\n");
  EXPECT_EQ(TunnelLogLines(machine_), "@ [tun2socks stderr] one\r\n?two\r\n");
}

TEST_F(OutputPumpsTest, Tun2SocksChunkOfLineEndsOnlyGivesNothing) {
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, "\r\n\n", "stdout"), "");
  EXPECT_FALSE(machine_.Exists(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log"));
}

TEST_F(OutputPumpsTest, XrayChunkIsWrittenAsReadAndNotLogged) {
  EXPECT_EQ(PumpedToStderr(PumpXrayOutput, "line 1\nline 2\n", "stdout"),
            "[Xray stdout] line 1\nline 2\n");
  EXPECT_EQ(PumpedToStderr(PumpXrayOutput, "no line end", "stderr"), "[Xray stderr] no line end");
  EXPECT_FALSE(machine_.Exists(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log"));
}

TEST_F(OutputPumpsTest, ChunkIsCutAtItsFirstNulByte) {
  EXPECT_EQ(PumpedToStderr(PumpXrayOutput, std::string("kept\0dropped", 12), "stdout"),
            "[Xray stdout] kept");
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, std::string("kept\0dropped", 12), "stdout"),
            "[Tun2Socks stdout] kept\n");
}

TEST_F(OutputPumpsTest, NoHandleMeansNothingToPump) {
  ::testing::internal::CaptureStderr();
  PumpXrayOutput(nullptr, "stdout");
  PumpTun2SocksOutput(platform::kInvalidHandleValue, "stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(OutputPumpsTest, TheTailKeepsTheLastLineEitherPipeRead) {
  struct Case {
    const char* name;
    std::string stdoutBytes;
    std::string stderrBytes;
    std::string lastLine;
  };
  // Stdout is pumped before stderr, so when both give a line, the stderr line is read last and
  // wins, as in the second case.
  const Case cases[] = {
      {"line ends and empty lines are no line", "one\ntwo\r\n\r\n\n", "", "two"},
      {"the pipe read last wins", "first\n", "second\n", "second"},
      {"a text without line end counts once its pipe breaks", "done\n", "Failed: bind",
       "Failed: bind"},
      {"a line read in two chunks", std::string(4090, 'a') + "\nspanning line\n", "",
       "spanning line"},
      {"a NUL byte ends the chunk", std::string("kept\0dropped\n", 13), "", "kept"},
      {"a long line keeps its beginning", "x" + std::string(2000, 'y') + "\n", "",
       "x" + std::string(OutputTail::kLineLimit - 1, 'y')},
      {"nothing written", "", "\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tail = std::make_shared<OutputTail>();
    ::testing::internal::CaptureStderr();
    // Each pump runs on this thread and returns once its FedPipe's writer closes.
    const FedPipe out(c.stdoutBytes);
    PumpXrayOutputWithTail(out.readEnd(), "stdout", tail);
    const FedPipe err(c.stderrBytes);
    PumpTun2SocksOutputWithTail(err.readEnd(), "stderr", tail);
    ::testing::internal::GetCapturedStderr();
    // Both pumps have ended their streams, so a zero wait loses nothing.
    EXPECT_EQ(tail->LastLine(std::chrono::milliseconds(0)), c.lastLine);
  }
}

TEST_F(OutputPumpsTest, TheTailWaitsOnlyWhileAPipeIsOpen) {
  const auto tail = std::make_shared<OutputTail>();
  ::testing::internal::CaptureStderr();
  // The Xray pump writes nothing to the log, yet it still feeds the tail.
  PumpXrayOutputWithTail(PipeWith("ended\n"), "stdout", tail);
  ::testing::internal::GetCapturedStderr();
  // The other pipe is still open: the wait runs to its bound.
  EXPECT_EQ(tail->LastLine(std::chrono::milliseconds(20)), "ended");
  // A pump without a pipe ends its stream at once.
  PumpXrayOutputWithTail(nullptr, "stderr", tail);
  // Both streams have now ended, so this hour-long bound returns at once; if the null-handle pump
  // did not end its stream, the test would hang.
  EXPECT_EQ(tail->LastLine(std::chrono::hours(1)), "ended");
}

}  // namespace
