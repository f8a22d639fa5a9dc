// Stops and starts that meet a connect in any of its steps: the worker gives
// way within its wait or command, the stopping thread does the clean-up once,
// and the exit callback comes once per worker.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/session/session_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

using std::chrono::seconds;

// The line the stopping side writes when it cleans up; the stop test counts it only in error text
// written after the stop, to check that the clean-up runs once.
constexpr char kCleanupLine[] = "VPN Service: Cleaning up network configuration...";

// Each search resumes one character past the last match's start, so overlapping matches count too:
// "aa" in "aaa" gives 2.
int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Shared fixture for the race tests, built on SessionTest's host_, machine_ and world_.
class SessionRaceTest : public SessionTest {
 protected:
  void ExpectReady() { EXPECT_TRUE(host_.AwaitReady()) << Diagnostics(); }

  // After the last stop: nothing of any session left, one callback per
  // worker.
  void ExpectUndone(int workers) {
    // The host answers "settle" before the leftovers and the callback count are read.
    host_.Command("settle");
    EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{}) << Diagnostics();
    EXPECT_EQ(host_.Count("exit-callback"), workers);
  }
};

class StopDuringConnectTest : public SessionRaceTest,
                              public ::testing::WithParamInterface<ConnectStep> {};

// Runs once per entry of kConnectSteps: the start is held until the worker reaches that step, and
// only then is it stopped.
TEST_P(StopDuringConnectTest, TheStopEndsTheWorkerAndCleansUpOnce) {
  const ConnectStep& step = GetParam();
  // Steps flagged stalledCore need the stalled core placed before the start.
  if (step.stalledCore) machine_.PlaceStalledCore();
  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host_.AwaitStep(step)) << Diagnostics();
  // The length of the error text before the stop, so that only text from the stop onward is
  // searched for the clean-up line.
  const std::size_t stopAt = host_.ErrorText().size();

  host_.Stop();
  EXPECT_EQ(host_.Count("exit-callback"), 1);
  // rfind with position 0 tests that the status starts with this prefix; the value of up after it
  // is not checked.
  EXPECT_EQ(host_.Command("status").rfind("status running=0 ready=0 up=", 0), 0u);
  // The worker left the clean-up to the stopping thread.
  EXPECT_EQ(Occurrences(host_.ErrorText().substr(stopAt), kCleanupLine), 1) << Diagnostics();
  const std::string log = TunnelLogLines(machine_);
  // None of these connect failures may be logged: the stop ends the worker without it reporting a
  // failed connect.
  for (const char* failure :
       {"Norvane adapter did not appear within 20s", "process exited unexpectedly",
        "aborting connect", "failed validation"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << Diagnostics();
  }
  ExpectUndone(1);
}

// Each instantiation is named after its step, so a failing test names the step it was stopped in.
INSTANTIATE_TEST_SUITE_P(Steps, StopDuringConnectTest, ::testing::ValuesIn(kConnectSteps),
                         [](const ::testing::TestParamInfo<ConnectStep>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SessionRaceTest, AStopEndsTheCheckOfACoreOutsideTheProgramsFolder) {
  // Found beside the current directory, where the stop's end of strays does
  // not reach: the worker itself ends the check once the stop begins.
  const std::wstring folder = L"C:\\Users\\me\\";
  // With the usual core removed, the only one found is the stalled core in the user folder, with
  // its data files and wintun.dll beside it.
  machine_.RemoveEngineFile(EngineFile::kXray);
  machine_.PlaceStalledCore(folder + L"xray.exe");
  machine_.PlaceEngineFile(EngineFile::kGeoip, folder + L"geoip.dat");
  machine_.PlaceEngineFile(EngineFile::kGeosite, folder + L"geosite.dat");
  machine_.PlaceEngineFile(EngineFile::kWintun, folder + L"wintun.dll");
  ASSERT_EQ(host_.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host_.AwaitStep(kConnectSteps[0])) << Diagnostics();

  host_.Stop();
  EXPECT_EQ(host_.Count("exit-callback"), 1);
  // No xray.exe may still run, although it lies outside the programs folder.
  EXPECT_TRUE(machine_.RunningProcesses(L"xray.exe").empty());
  const std::string log = TunnelLogLines(machine_);
  // Neither verdict may be logged: the check ends before it reaches one.
  for (const char* verdict : {"Xray config validation", "failed validation"}) {
    EXPECT_EQ(log.find(verdict), std::string::npos) << verdict << "\n" << Diagnostics();
  }
  ExpectUndone(1);
}

TEST_F(SessionRaceTest, ASecondStartEndsTheFirstSessionBeforeItsOwn) {
  const std::string config = world_.ConfigFile(world_.Config());
  ASSERT_EQ(host_.Start(config), "ok");
  ExpectReady();
  // A start on a running session: its one callback already comes before the second session is
  // ready.
  ASSERT_EQ(host_.Start(config), "ok");
  EXPECT_EQ(host_.Count("exit-callback"), 1);
  ExpectReady();
  // One of each process afterwards shows that the first session's processes ended.
  EXPECT_EQ(machine_.RunningProcesses(L"xray.exe").size(), 1u);
  EXPECT_EQ(machine_.RunningProcesses(L"tun2socks.exe").size(), 1u);
  host_.Stop();
  // Two callbacks in all: the first session's, then the second's at this stop.
  ExpectUndone(2);
}

TEST_F(SessionRaceTest, AStartWhileTheWorkerTearsItsSessionDown) {
  const std::string trigger = world_.ConfigFile("") + ".end";
  // Set before the first start, so that session's tun2socks exits once the trigger file appears.
  host_.Command("env NORVANE_TUN2SOCKS_EXIT_WHEN=" + trigger);
  const std::string config = world_.ConfigFile(world_.Config());
  ASSERT_EQ(host_.Start(config), "ok");
  ExpectReady();
  // Unset again so the second session starts without it.
  host_.Command("unenv NORVANE_TUN2SOCKS_EXIT_WHEN");
  // Writing the trigger ends the first session's tun2socks; the next start meets the worker while
  // it tears that session down.
  std::ofstream(trigger).put('\n');
  ASSERT_TRUE(host_.AwaitError("Tun2Socks process exited unexpectedly")) << Diagnostics();
  ASSERT_EQ(host_.Start(config), "ok");
  ExpectReady();
  // Only the first worker's callback so far, since the second session is still up.
  EXPECT_EQ(host_.Count("exit-callback"), 1);
  host_.Stop();
  ExpectUndone(2);
}

TEST_F(SessionRaceTest, AStartSentWhileAStopRunsComesUpAfterIt) {
  const std::string config = world_.ConfigFile(world_.Config());
  ASSERT_EQ(host_.Start(config), "ok");
  ExpectReady();
  // The stop and the start go in one command text, so the start arrives while the stop runs; the
  // answer awaited is the start's.
  EXPECT_EQ(host_.Command("stop\nstart " + config, "start"), "start ok");
  // The stop's own answer comes as well.
  EXPECT_FALSE(host_.Await("stopped").empty());
  ExpectReady();
  host_.Stop();
  ExpectUndone(2);
}

}  // namespace
}  // namespace norvane::test
