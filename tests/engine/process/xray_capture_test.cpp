/*
 * Checks RunXrayCapturedProcess, which runs a program with the given arguments and collects its
 * stdout and stderr into one string, cut at a NUL byte. It returns true when the run ends in time,
 * whatever its exit code. A run that is too slow, or blocks on a full pipe, is killed: the result
 * is false, the partial output is kept, and the exit code is 1. With no usable executable, the
 * output is left untouched. One test drives VpnService::RunXrayCaptured through its xray path.
 * Another finds the spawned child from a watcher thread so its exit code can be read after the
 * kill.
 */
#include "engine/process/xray_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "engine/vpn_service.h"
#include "platform/process.h"
#include "platform/toolhelp.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/test_machine.h"

using namespace norvane;

namespace {

using norvane::test::TestMachine;

// Ids of the running test_child.exe processes that this process started.
std::set<std::uint32_t> OwnTestChildren() {
  std::set<std::uint32_t> ids;
  const platform::Handle snapshot =
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0);
  // If the snapshot fails, the set is empty.
  if (snapshot == platform::kInvalidHandleValue) return ids;
  platform::ProcessEntry32W entry;
  for (bool more = platform::Process32FirstW(snapshot, &entry); more;
       more = platform::Process32NextW(snapshot, &entry)) {
    // Only direct children of this process are counted, so test_child processes started by other
    // programs are ignored.
    if (entry.th32ParentProcessID == platform::GetCurrentProcessId() &&
        std::wstring(entry.szExeFile) == L"test_child.exe") {
      ids.insert(entry.th32ProcessID);
    }
  }
  // The snapshot is a plain handle, so it is closed here by hand.
  platform::CloseHandle(snapshot);
  return ids;
}

// A handle to the first test_child.exe that this process starts from now
// on, opened while it runs; null when none was running before `stop` was
// set. It looks for the child only once `marker` shows that the child runs:
// on the simulated host, a snapshot taken while another thread creates a
// process can deadlock the two.
platform::Handle WatchNextTestChild(const std::set<std::uint32_t>& before,
                                    const std::filesystem::path& marker,
                                    const std::atomic<bool>& stop) {
  // The main thread sets stop once the capture has returned, which ends the search if no new child
  // was found.
  while (!stop) {
    if (std::filesystem::exists(marker)) {
      for (std::uint32_t id : OwnTestChildren()) {
        // Ids present before the capture are skipped, so a leftover child from an earlier test is
        // not picked.
        if (before.count(id) != 0) continue;
        // The first new id is opened for waiting and for reading its exit code; if the open fails,
        // its null result is returned.
        return platform::OpenProcess(
            platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, id);
      }
    }
    // A 2 ms pause keeps the search from spinning while the child starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

class XrayCaptureTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(XrayCaptureTest, WithoutAnExecutableTheOutputIsLeftAlone) {
  std::string output = "unchanged";
  // An empty path and a missing file both give false.
  EXPECT_FALSE(RunXrayCapturedProcess(L"", "version", &output));
  EXPECT_FALSE(RunXrayCapturedProcess(L"C:\\missing\\xray.exe", "version", &output));
  EXPECT_EQ(output, "unchanged");
}

TEST_F(XrayCaptureTest, CollectsStdoutAndStderrOfAQuickRun) {
  std::string output;
  EXPECT_TRUE(
      RunXrayCapturedProcess(TestMachine::TestChildPath(), "out \"Xray 1.8.24\" err !", &output));
  EXPECT_EQ(output, "Xray 1.8.24!");
}

TEST_F(XrayCaptureTest, ExitCodeIsNotLookedAt) {
  std::string output;
  // Exit code 23 still gives true, and the text printed is returned.
  EXPECT_TRUE(RunXrayCapturedProcess(TestMachine::TestChildPath(), "out done exit 23", &output));
  EXPECT_EQ(output, "done");
}

TEST_F(XrayCaptureTest, SlowRunIsKilledAndKeepsWhatItPrinted) {
  std::string output;
  // The 20-second sleep outlasts the capture's wait, so the result is false, yet "partial" is
  // kept.
  EXPECT_FALSE(
      RunXrayCapturedProcess(TestMachine::TestChildPath(), "out partial sleep 20000", &output));
  EXPECT_EQ(output, "partial");
}

// What anyone holding a handle to the killed xray reads: exit code 1.
TEST_F(XrayCaptureTest, SlowRunEndsWithExitCodeOne) {
  const std::wstring marker = L"C:\\capture_started.txt";
  machine_.Remove(marker);
  const std::filesystem::path markerHost = machine_.HostPath(marker);
  const std::set<std::uint32_t> before = OwnTestChildren();
  std::atomic<bool> returned = false;
  platform::Handle watched = nullptr;
  // The watcher writes watched; the join below comes before watched is read, so the main thread
  // sees its value.
  std::thread watcher([&] { watched = WatchNextTestChild(before, markerHost, returned); });
  std::string output;
  EXPECT_FALSE(RunXrayCapturedProcess(TestMachine::TestChildPath(),
                                      "write " + markerHost.string() + "=started sleep 20000",
                                      &output));
  // Setting the flag after the capture returns lets the watcher stop if it never found the child.
  returned = true;
  watcher.join();
  const bool started = machine_.Exists(marker);
  machine_.Remove(marker);
  if (!started) GTEST_SKIP() << "the child did not start within the capture's wait";
  ASSERT_NE(watched, nullptr);
  // Up to 10 s is allowed for the killed child to finish ending before its code is read.
  ASSERT_EQ(platform::WaitForSingleObject(watched, 10000), platform::kWaitObject0);
  std::uint32_t exitCode = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(watched, &exitCode));
  EXPECT_EQ(exitCode, 1u);
  platform::CloseHandle(watched);
}

TEST_F(XrayCaptureTest, ChildThatFillsThePipeBlocksAndIsKilled) {
  std::string output;
  // The child writes 200000 bytes, which is more than the capture takes, so it blocks on the full
  // pipe until it is killed; the output is shorter than what it tried to write.
  EXPECT_FALSE(RunXrayCapturedProcess(TestMachine::TestChildPath(), "outfill 200000", &output));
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
  // A fresh service has no xray path, so it fails and leaves the output as it was.
  EXPECT_FALSE(service.RunXrayCaptured("version", &output));
  EXPECT_EQ(output, "unchanged");

  // The test peer sets the service's xray path to test_child.
  VpnServiceTestPeer::XrayPath(service) = TestMachine::TestChildPath();
  EXPECT_TRUE(service.RunXrayCaptured("out {\"stat\":[]}", &output));
  // The child's argument parsing treats the double quotes as quoting, so it prints {stat:[]}.
  EXPECT_EQ(output, "{stat:[]}");
}

}  // namespace
