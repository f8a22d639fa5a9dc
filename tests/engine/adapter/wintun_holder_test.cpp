/*
 * Checks WintunHolder's persistent "Norvane" adapter: loading wintun.dll, creating or opening the
 * adapter once, retrying after load or create failures, and the adapter's life being tied to the
 * process that made it. It also covers sessions run by another process and the order of folders
 * searched for the library. Tests use their own holders from WintunHolderTestPeer, and
 * RunningProgram starts wintun_tunnel.exe as a second process. Call counts come from fault rules
 * that never fire but record each call.
 */
#include "engine/adapter/wintun_holder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/libraries.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "tests/engine/adapter/adapter_machine.h"
#include "tests/engine/adapter/wintun_holder_test_peer.h"
#include "tests/support/child_run.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::AdapterMachine;
using norvane::test::kPersistentDeviceId;
using norvane::test::TunnelLogLines;

constexpr char kLoaded[] = "@ WintunHolder: loaded C:\\Users\\me\\work\\wintun.dll\r\n";
constexpr char kReady[] = "@ WintunHolder: persistent Norvane adapter ready\r\n";

// wintun_tunnel.exe lies beside the test child, so its path is the child's with the last component
// replaced.
std::wstring TunnelProgramPath() {
  const std::wstring child = norvane::test::TestMachine::TestChildPath();
  return child.substr(0, child.find_last_of(L'\\')) + L"\\wintun_tunnel.exe";
}

// match narrows the rule to one argument, as in the missing-export case where only the lookup of
// WintunCloseAdapter fails.
platform::sim::FaultRule Rule(const char* call, std::uint32_t error, const char* match = "") {
  platform::sim::FaultRule rule;
  rule.call = call;
  rule.match = match;
  rule.error = error;
  return rule;
}

// How often the call was made since the rule that never fires was added.
std::uint32_t CallsOf(const std::string& call) {
  // Returns the seen count of the first rule for that call, or 0 when no rule names it.
  for (const auto& rule : platform::sim::Read<platform::sim::FaultRules>().rules) {
    if (rule.call == call) return rule.seen;
  }
  return 0;
}

void CountCalls(const char* call) {
  platform::sim::FaultRule rule = Rule(call, 1);
  // fromCall lies so far out that the rule fails no call within a test and only counts calls in
  // seen.
  rule.fromCall = 1000000;
  platform::sim::AddFaultRule(rule);
}

// A program of the machine that runs until its standard input ends, with
// its first line of output read.
class RunningProgram {
 public:
  explicit RunningProgram(const std::string& commandLine) {
    platform::Handle outWrite = nullptr;
    platform::Handle inRead = nullptr;
    // The parent's ends are made non-inheritable so the child gets only its own ends. Otherwise
    // closing in_ would not end the child's input, nor would the child's exit end out_.
    EXPECT_TRUE(platform::CreatePipe(&out_, &outWrite, true));
    EXPECT_TRUE(platform::CreatePipe(&inRead, &in_, true));
    platform::SetHandleInheritable(out_, false);
    platform::SetHandleInheritable(in_, false);
    platform::StartupInfo startup;
    startup.flags = platform::kStartfUseStdHandles;
    startup.stdInput = inRead;
    startup.stdOutput = outWrite;
    startup.stdError = outWrite;
    std::vector<char> line = norvane::test::Writable(commandLine);
    EXPECT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                         nullptr, nullptr, startup, &process_));
    // The parent drops its copies of the child's ends right after creation, for the same reason.
    platform::CloseHandle(outWrite);
    platform::CloseHandle(inRead);
    // Reads one byte at a time so nothing past the first newline is taken. The loop also stops if
    // the pipe ends first.
    char c = 0;
    std::uint32_t read = 0;
    while (platform::ReadFile(out_, &c, 1, &read) && read == 1 && c != '\n') firstLine_ += c;
  }

  ~RunningProgram() {
    End();
    platform::CloseHandle(process_.process);
    platform::CloseHandle(process_.thread);
    platform::CloseHandle(out_);
  }

  const std::string& FirstLine() const { return firstLine_; }

  // Closes its standard input and waits for it to end.
  void End() {
    // Clearing in_ lets End run again, as the destructor does after End or Kill, without closing
    // the handle twice.
    if (in_ != nullptr) platform::CloseHandle(in_);
    in_ = nullptr;
    platform::WaitForSingleObject(process_.process, 60000);
  }

  void Kill() {
    platform::TerminateProcess(process_.process, 1);
    End();
  }

 private:
  platform::Handle out_ = nullptr;
  platform::Handle in_ = nullptr;
  platform::ProcessInformation process_;
  std::string firstLine_;
};

std::string TunnelProgram(const std::string& arguments) {
  return norvane::test::Quoted(TunnelProgramPath()) + " " + arguments;
}

TEST(WintunHolderTest, CreatesThePersistentAdapterOnceAndKeepsIt) {
  AdapterMachine machine;
  machine.PlaceWintun();
  CountCalls("WintunOpenAdapter");
  const auto holder = WintunHolderTestPeer::NewHolder();

  // The second call finds the adapter held and neither logs nor opens it again; CallsOf shows a
  // single WintunOpenAdapter call.
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_TRUE(holder->EnsureAdapter());

  EXPECT_EQ(TunnelLogLines(machine), std::string(kLoaded) + kReady);
  EXPECT_EQ(CallsOf("WintunOpenAdapter"), 1u);
  const auto device = machine.FindDevice(kPersistentDeviceId);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->friendlyName, "Norvane");
  EXPECT_EQ(device->description, "Norvane WinTUN");
  EXPECT_TRUE(device->present);
  // The new adapter is listed last, and it is down because no session runs on it.
  EXPECT_EQ(machine.Adapters().back(), "Norvane down");
}

TEST(WintunHolderTest, OpensTheAdapterAnotherProcessHolds) {
  AdapterMachine machine;
  machine.PlaceWintun();
  RunningProgram other(TunnelProgram("holder"));
  // The other program prints "1" once it holds the adapter. This holder then opens that adapter,
  // leaving the device ids unchanged.
  ASSERT_EQ(other.FirstLine(), "1");
  const std::vector<std::string> devices = machine.DeviceIds();

  const auto holder = WintunHolderTestPeer::NewHolder();
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_EQ(machine.DeviceIds(), devices);
}

TEST(WintunHolderTest, LoadFailuresAreLoggedAndTheNextCallSearchesAgain) {
  struct Case {
    const char* what;
    std::function<void(const AdapterMachine&)> breakIt;
    std::string log;
  };
  // A directory at the library's path is not counted as found, so it gives "not found" rather than
  // a failed load. The two-byte file is no loadable library, so LoadLibrary itself fails.
  const Case cases[] = {
      {"no library", [](const AdapterMachine&) {}, "@ WintunHolder: wintun.dll not found\r\n"},
      {"a directory named wintun.dll",
       [](const AdapterMachine& machine) {
         std::filesystem::create_directories(machine.HostPath(AdapterMachine::kWintunPath));
       },
       "@ WintunHolder: wintun.dll not found\r\n"},
      {"not a library",
       [](const AdapterMachine& machine) { machine.WriteFile(AdapterMachine::kWintunPath, "MZ"); },
       "@ WintunHolder: LoadLibrary failed: 193\r\n"},
      {"refused load",
       [](const AdapterMachine& machine) {
         machine.PlaceWintun();
         platform::sim::AddFaultRule(Rule("LoadLibraryW", 5));
       },
       "@ WintunHolder: LoadLibrary failed: 5\r\n"},
      {"an export missing",
       [](const AdapterMachine& machine) {
         machine.PlaceWintun();
         platform::sim::AddFaultRule(Rule("GetProcAddress", 127, "WintunCloseAdapter"));
       },
       "@ WintunHolder: missing Wintun exports\r\n"},
  };
  for (const Case& c : cases) {
    AdapterMachine machine;
    c.breakIt(machine);
    const auto holder = WintunHolderTestPeer::NewHolder();
    EXPECT_FALSE(holder->EnsureAdapter()) << c.what;
    EXPECT_EQ(TunnelLogLines(machine), c.log) << c.what;
    EXPECT_FALSE(machine.FindDevice(kPersistentDeviceId)) << c.what;

    // Whatever broke the load is replaced with a real library. The same holder then succeeds, so a
    // failed load isn't remembered and the next call searches again.
    machine.Remove(AdapterMachine::kWintunPath);
    machine.PlaceWintun();
    EXPECT_TRUE(holder->EnsureAdapter()) << c.what;
    EXPECT_EQ(TunnelLogLines(machine), c.log + kLoaded + kReady) << c.what;
  }
}

TEST(WintunHolderTest, AFailedCreateIsTriedAgainWithoutLoadingAgain) {
  AdapterMachine machine(platform::sim::kStandardUser);
  machine.PlaceWintun();
  CountCalls("LoadLibraryW");
  const auto holder = WintunHolderTestPeer::NewHolder();

  EXPECT_FALSE(holder->EnsureAdapter());
  // The create fails for the standard user after the library loaded. Once elevated, the retry
  // creates the adapter with that library, as the single LoadLibraryW call shows.
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  EXPECT_TRUE(holder->EnsureAdapter());

  EXPECT_EQ(TunnelLogLines(machine),
            std::string(kLoaded) + "@ WintunHolder: could not create/open Norvane adapter: 5\r\n" +
                kReady);
  EXPECT_EQ(CallsOf("LoadLibraryW"), 1u);
}

// Wintun 0.14 removes an adapter when the handle that created it closes,
// so the "persistent" adapter lives as long as the process that made it.
TEST(WintunHolderTest, TheAdapterGoesWithTheProcessThatCreatedIt) {
  for (const bool killed : {false, true}) {
    AdapterMachine machine;
    machine.PlaceWintun();
    RunningProgram holder(TunnelProgram("holder"));
    ASSERT_EQ(holder.FirstLine(), "1");
    EXPECT_TRUE(machine.FindDevice(kPersistentDeviceId));
    EXPECT_EQ(machine.Adapters().back(), "Norvane down");

    // Both a graceful end and a kill take the device and its adapter away.
    killed ? holder.Kill() : holder.End();
    EXPECT_FALSE(machine.FindDevice(kPersistentDeviceId)) << killed;
    EXPECT_NE(machine.Adapters().back(), "Norvane down") << killed;
  }
}

TEST(WintunHolderTest, ATunnelProgramsSessionConnectsTheAdapter) {
  AdapterMachine machine;
  machine.PlaceWintun();
  const auto holder = WintunHolderTestPeer::NewHolder();
  ASSERT_TRUE(holder->EnsureAdapter());

  {
    // The session program takes the library path and the adapter name, and prints "up" once its
    // session runs.
    RunningProgram tunnel(TunnelProgram("session \"C:\\Users\\me\\work\\wintun.dll\" Norvane"));
    ASSERT_EQ(tunnel.FirstLine(), "up");
    EXPECT_EQ(machine.Adapters().back(), "Norvane up");
    EXPECT_EQ(machine.ProfileNames(), std::vector<std::string>{"Norvane"});
    tunnel.End();
    // The adapter stays, only down, because this process's holder still holds it; the same holds
    // after a kill.
    EXPECT_EQ(machine.Adapters().back(), "Norvane down");
  }
  RunningProgram killed(TunnelProgram("session \"C:\\Users\\me\\work\\wintun.dll\" Norvane"));
  ASSERT_EQ(killed.FirstLine(), "up");
  killed.Kill();
  EXPECT_EQ(machine.Adapters().back(), "Norvane down");
  EXPECT_EQ(machine.ProfileNames(), std::vector<std::string>{"Norvane"});

  holder->RenameNetworkProfiles();
  // The session leaves the profile named "Norvane" until the holder renames it.
  EXPECT_EQ(machine.ProfileNames(), std::vector<std::string>{"Norvane Network"});
}

TEST(WintunHolderTest, TheLibraryIsFoundInTheCandidateOrder) {
  // Searched in this order: xray in the working folder, the working folder, xray in its parent,
  // then xray in the program's folder, the program's folder, and a folder under its data.
  const std::wstring candidates[] = {
      L"C:\\Users\\me\\work\\xray\\wintun.dll",
      L"C:\\Users\\me\\work\\wintun.dll",
      L"C:\\Users\\me\\xray\\wintun.dll",
      L"C:\\Program Files\\Norvane\\xray\\wintun.dll",
      L"C:\\Program Files\\Norvane\\wintun.dll",
      L"C:\\Program Files\\Norvane\\data\\flutter_assets\\xray\\wintun.dll",
  };
  struct Case {
    std::vector<int> files;
    std::vector<int> folders;
    int found;
  };
  // Each case lists which candidates hold a library and which are folders; found is the index
  // printed, or -1 for an empty line. For example, in {{1},{0},1} candidate 0 is a folder, so the
  // working folder's library is found.
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5}, {}, 0},
      {{1, 2, 3, 4, 5}, {}, 1},
      {{2, 3, 4, 5}, {}, 2},
      {{3, 4, 5}, {}, 3},
      {{4, 5}, {}, 4},
      {{5}, {}, 5},
      {{1}, {0}, 1},
      {{}, {0, 3}, -1},
  };
  AdapterMachine machine;
  const std::wstring program = L"C:\\Program Files\\Norvane\\norvane.exe";
  std::filesystem::create_directories(machine.HostPath(program).parent_path());
  // The link runs the tunnel program as C:\Program Files\Norvane\norvane.exe, so the
  // program-relative candidates resolve under that folder.
  std::filesystem::create_symlink(machine.HostPath(TunnelProgramPath()), machine.HostPath(program));
  for (const Case& c : cases) {
    // Clearing every candidate first keeps one case's files and folders out of the next.
    for (const std::wstring& candidate : candidates) machine.Remove(candidate);
    for (const int file : c.files) machine.PlaceWintun(candidates[file]);
    for (const int folder : c.folders) {
      std::filesystem::create_directories(machine.HostPath(candidates[folder]));
    }
    const auto run = norvane::test::RunToEnd(norvane::test::Quoted(program) + " find-dll");
    const std::string expected =
        c.found < 0 ? "" : platform::sim::Utf8FromWide(candidates[c.found]);
    EXPECT_EQ(run.out, expected + "\n") << c.found;
  }
}

}  // namespace
