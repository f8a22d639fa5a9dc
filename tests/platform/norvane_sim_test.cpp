// The norvane-sim tool, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::Finished;
using norvane::test::RunToEnd;
using norvane::test::TestMachine;

class NorvaneSimTest : public ::testing::Test {
 protected:
  // Runs the tool to its end with a command line that names it norvane-sim, passing its path
  // converted to a Windows path as the program to start.
  Finished Sim(const std::string& arguments) {
    const std::string tool = platform::WideToAnsi(platform::sim::WindowsPathOf(NORVANE_SIM_TOOL));
    return RunToEnd("norvane-sim " + arguments, tool.c_str());
  }

  TestMachine machine_;
};

TEST_F(NorvaneSimTest, ShowsPaths) {
  // Drive C maps to drive_c under the simulation root, and a host path maps back through drive Z.
  EXPECT_EQ(Sim("path C:\\ProgramData\\x").out,
            (platform::sim::SimRoot() / "drive_c/ProgramData/x").string() + "\n");
  EXPECT_EQ(Sim("winpath /usr").out, "Z:\\usr\n");
  EXPECT_EQ(Sim("root").out, platform::sim::SimRoot().string() + "\n");
}

TEST_F(NorvaneSimTest, PlacesAndRunsPrograms) {
  const std::string child = machine_.HostPath(TestMachine::TestChildPath()).string();
  ASSERT_EQ(Sim("place C:\\bin\\tool.exe " + child).exitCode, 0u);
  ASSERT_EQ(Sim("place C:\\bin\\copy.exe " + child).exitCode, 0u);
  // place must copy the program into the simulated drive, not link to it.
  EXPECT_FALSE(std::filesystem::is_symlink(machine_.HostPath(L"C:\\bin\\tool.exe")));
  EXPECT_EQ(Sim("run C:\\bin\\tool.exe exit 6").out, "6\n");
  // An exit code of -1 prints as 4294967295 because exit codes are unsigned 32-bit values.
  EXPECT_EQ(Sim("run \"cmd.exe /C C:\\bin\\copy.exe exit -1\"").out, "4294967295\n");
  EXPECT_EQ(Sim("place C:\\bin\\x.exe /no/such/file").exitCode, 1u);
  // Changing a route needs an administrator.
  const std::string addRoute =
      " \"cmd.exe /C route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1\"";
  EXPECT_EQ(Sim("run" + addRoute).out, "The requested operation requires elevation.\r\n1\n");
  EXPECT_EQ(Sim("run --as admin" + addRoute).out, " OK!\r\n0\n");
}

TEST_F(NorvaneSimTest, SetsTheClock) {
  ASSERT_EQ(Sim("clock 100").exitCode, 0u);
  EXPECT_EQ(platform::CurrentTimeSeconds(), 100);
  EXPECT_EQ(Sim("clock").out, "100\n");
  ASSERT_EQ(Sim("clock off").exitCode, 0u);
  // After clock off, time comes from the real clock again, which is past 100.
  EXPECT_GT(platform::CurrentTimeSeconds(), 100);
  // Exit code 2 is the tool's answer to arguments it cannot parse, as the last test shows.
  EXPECT_EQ(Sim("clock soon").exitCode, 2u);
}

TEST_F(NorvaneSimTest, SetsFaultRulesAndShowsState) {
  EXPECT_EQ(Sim("state faults").out, "");
  ASSERT_EQ(Sim("faults add CreateProcessA 2 --match \"xray run\" --from 2 --times 0").exitCode,
            0u);
  ASSERT_EQ(Sim("faults add RegSetValueExW 0x80070005 --program tunnel_service.exe").exitCode, 0u);
  // Listing shows every field: the space in the match text as %20, from=1 and times=1 where none
  // were given, and the error in decimal, 0x80070005 being 2147942405.
  const std::string rules =
      "rule call=CreateProcessA match=xray%20run program= from=2 times=0 error=2 seen=0 fired=0\n"
      "rule call=RegSetValueExW match= program=tunnel_service.exe from=1 times=1 "
      "error=2147942405 seen=0 fired=0\n";
  EXPECT_EQ(Sim("faults list").out, rules);
  EXPECT_EQ(Sim("state faults").out, "faults v1\n" + rules);
  EXPECT_NE(Sim("state").out.find("faults v1\n" + rules), std::string::npos);
  EXPECT_EQ(Sim("state routes").out, "");
  // Reads the stored rules directly rather than through the tool; index 1 is the second rule
  // added.
  EXPECT_EQ(platform::sim::Read<platform::sim::FaultRules>().rules.at(1).error, 0x80070005u);
  ASSERT_EQ(Sim("faults clear").exitCode, 0u);
  EXPECT_EQ(Sim("faults list").out, "");
}

TEST_F(NorvaneSimTest, PrintsTheTunnelLog) {
  // Exit code 1 while the log file does not exist; once it is written, its bytes print unchanged,
  // CRLF included.
  EXPECT_EQ(Sim("log").exitCode, 1u);
  machine_.WriteFile(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log", "line\r\n");
  EXPECT_EQ(Sim("log").out, "line\r\n");
}

TEST_F(NorvaneSimTest, RejectsBadInputWithTheUsage) {
  for (const char* arguments :
       {"", "frobnicate", "path", "state a b", "run", "faults", "faults list all", "faults add X",
        "faults add X five", "faults add X 5 --from", "faults add X 5 --times many",
        "faults add X 5 --color red", "run --as root x.exe", "help me"}) {
    // Each malformed line must exit with 2 and print the usage on standard error.
    const Finished run = Sim(arguments);
    EXPECT_EQ(run.exitCode, 2u) << arguments;
    EXPECT_NE(run.err.find("Usage: norvane-sim"), std::string::npos) << arguments;
  }
}

}  // namespace
