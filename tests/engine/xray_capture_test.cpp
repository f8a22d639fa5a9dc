/*
 * Exercises RunXrayCapturedProcess and VpnService::RunXrayCaptured with a test child program whose
 * argument text scripts what it writes to stdout and stderr, how long it sleeps and its exit code.
 * The expectations show a false return for a missing executable or a killed run, stdout and stderr
 * gathered into one string, and the exit code ignored. They also show the output cut at a NUL
 * byte.
 */
#include "engine/xray_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/vpn_service.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::TestMachine;

class XrayCaptureTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(XrayCaptureTest, WithoutAnExecutableTheOutputIsLeftAlone) {
  std::string output = "unchanged";
  EXPECT_FALSE(RunXrayCapturedProcess(L"", "version", &output));
  // An empty path and a path to a nonexistent file both fail before the output string is touched.
  EXPECT_FALSE(RunXrayCapturedProcess(L"C:\\missing\\xray.exe", "version", &output));
  EXPECT_EQ(output, "unchanged");
}

TEST_F(XrayCaptureTest, CollectsStdoutAndStderrOfAQuickRun) {
  std::string output;
  EXPECT_TRUE(
      RunXrayCapturedProcess(TestMachine::TestChildPath(), "out \"Xray 1.8.24\" err !", &output));
  // The stdout text and the stderr text end up concatenated in one string, with nothing between
  // them.
  EXPECT_EQ(output, "Xray 1.8.24!");
}

TEST_F(XrayCaptureTest, ExitCodeIsNotLookedAt) {
  std::string output;
  // The child exits with 23, yet the call still returns true.
  EXPECT_TRUE(RunXrayCapturedProcess(TestMachine::TestChildPath(), "out done exit 23", &output));
  EXPECT_EQ(output, "done");
}

TEST_F(XrayCaptureTest, SlowRunIsKilledAndKeepsWhatItPrinted) {
  std::string output;
  EXPECT_FALSE(
      RunXrayCapturedProcess(TestMachine::TestChildPath(), "out partial sleep 20000", &output));
  // A run that outlives the wait is killed and returns false, but what it printed before the kill
  // is kept.
  EXPECT_EQ(output, "partial");
}

TEST_F(XrayCaptureTest, ChildThatFillsThePipeBlocksAndIsKilled) {
  std::string output;
  EXPECT_FALSE(RunXrayCapturedProcess(TestMachine::TestChildPath(), "outfill 200000", &output));
  // The child blocks once the pipe is full and is killed, so less than the 200000 bytes it tries
  // to write arrives.
  EXPECT_LT(output.size(), 200000u);
}

TEST_F(XrayCaptureTest, OutputIsCutAtANulByte) {
  std::string output;
  EXPECT_TRUE(RunXrayCapturedProcess(TestMachine::TestChildPath(), "out a\\0b", &output));
  EXPECT_EQ(output, "a");
}

TEST_F(XrayCaptureTest, SessionRunsItsOwnXray) {
  VpnService service;
  std::string output = "unchanged";
  // A fresh service has no executable path, so the call fails and leaves the output alone.
  EXPECT_FALSE(service.RunXrayCaptured("version", &output));
  EXPECT_EQ(output, "unchanged");

  VpnServiceTestPeer::XrayPath(service) = TestMachine::TestChildPath();
  EXPECT_TRUE(service.RunXrayCaptured("out {\"stat\":[]}", &output));
  // The double quotes in the argument do not survive into the captured output.
  EXPECT_EQ(output, "{stat:[]}");
}

}  // namespace
