/*
 * Checks the two output pumps by handing each a pipe that already holds a few bytes and has its
 * write end closed, then comparing what the pump wrote to stderr and what reached the tunnel log.
 * The Tun2Socks pump drops trailing line ends, writes one tagged line, and logs the text. The Xray
 * pump writes the chunk unchanged and logs nothing. Both pumps stop at the first NUL byte, and
 * both do nothing for a null or invalid handle.
 */
#include "engine/process/output_pumps.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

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
  // Nothing reads the pipe yet, so this write returns only if the pipe can hold every byte at
  // once; the inputs here are a few bytes long.
  EXPECT_TRUE(platform::WriteFile(writeEnd, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                  &written));
  // Without this close, the pump call in PumpedToStderr would block on the empty pipe and never
  // return.
  platform::CloseHandle(writeEnd);
  return readEnd;
}

class OutputPumpsTest : public ::testing::Test {
 protected:
  // Clearing the logs folder lets TunnelLogLines and the Exists checks see only what this test's
  // pump wrote.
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
  // For "abc\r\n", the trailing "\r\n" is cut to give "abc", stderr gets the tag plus "abc\n", and
  // the log entry has the tag in lower case.
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, "abc\r\n", "stdout"), "[Tun2Socks stdout] abc\n");
  EXPECT_EQ(TunnelLogLines(machine_), "@ [tun2socks stdout] abc\r\n");
}

TEST_F(OutputPumpsTest, Tun2SocksKeepsLineEndsInsideAChunk) {
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, "one\ntwo\n\n", "stderr"),
            "[Tun2Socks stderr] one\ntwo\n");
  // For "one\ntwo\n\n", only the final "\n\n" goes, so the inner "\n" stays and the log holds two
  // lines.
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
  // The 12-byte string has a NUL at index 4, so only "kept" is written; the Tun2Socks pump still
  // adds its newline.
  EXPECT_EQ(PumpedToStderr(PumpXrayOutput, std::string("kept\0dropped", 12), "stdout"),
            "[Xray stdout] kept");
  EXPECT_EQ(PumpedToStderr(PumpTun2SocksOutput, std::string("kept\0dropped", 12), "stdout"),
            "[Tun2Socks stdout] kept\n");
}

TEST_F(OutputPumpsTest, NoHandleMeansNothingToPump) {
  ::testing::internal::CaptureStderr();
  // Both nullptr and kInvalidHandleValue are treated as having no pipe to read.
  PumpXrayOutput(nullptr, "stdout");
  PumpTun2SocksOutput(platform::kInvalidHandleValue, "stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
