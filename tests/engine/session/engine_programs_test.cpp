// The session's work on its two programs, in this test program's own
// process: where they are found, the temporary configuration, xray's check
// of it, and the end of leftover copies. Runs on the simulated host and under
// Wine alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vpn_service.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

// Appends this process's id, so tests run in parallel processes use different folder names.
std::wstring UniqueName(const std::wstring& stem) {
  return stem + std::to_wstring(platform::GetCurrentProcessId());
}

// A folder of the machine that the test owns, removed afterwards.
class OwnFolder {
 public:
  // Removes whatever a previous run left at the path, then creates it afresh, and removes it again
  // on destruction. The machine is held by reference and must outlive the folder.
  OwnFolder(const TestMachine& machine, std::wstring path) : machine_(machine), path_(path) {
    machine_.Remove(path_);
    EXPECT_TRUE(CreateFolderTree(path_));
  }
  ~OwnFolder() { machine_.Remove(path_); }
  const std::wstring& path() const { return path_; }
  // Joins a child name to the folder, as in below / L"xray.exe".
  std::wstring operator/(const std::wstring& name) const { return JoinPath(path_, name); }

 private:
  const TestMachine& machine_;
  std::wstring path_;
};

// The test program's folder, below which the engine ends stray copies.
std::wstring ProgramFolder() {
  return ParentPath(TestMachine::OwnProgramPath());
}

std::wstring MachineFolder(const std::wstring& name) {
  const std::optional<std::wstring> temp = TempFolderPath();
  return JoinPath(temp.value_or(L"C:\\"), UniqueName(name));
}

// test_child under another name: a copy on Windows, a link on the sim, whose
// programs are the host's executables.
void PlaceTestChild(const TestMachine& machine, const std::wstring& destination) {
#ifdef _WIN32
  machine.WriteFile(destination, machine.ReadFile(TestMachine::TestChildPath()));
#else
  std::filesystem::create_directories(machine.HostPath(destination).parent_path());
  std::filesystem::create_symlink(machine.HostPath(TestMachine::TestChildPath()),
                                  machine.HostPath(destination));
#endif
}

// CreateProcessA takes a writable command line, hence the copy into a vector. The child sleeps
// 60000 ms, so a child found ended soon after was ended by someone else.
platform::ProcessInformation StartSleeping(const std::wstring& program) {
  std::vector<char> line = Writable(Quoted(program) + " sleep 60000");
  platform::StartupInfo startup;
  platform::ProcessInformation process;
  EXPECT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &process))
      << platform::GetLastError();
  return process;
}

// True only if the process ends within 5 s.
bool Ended(const platform::ProcessInformation& process) {
  return platform::WaitForSingleObject(process.process, 5000) == platform::kWaitObject0;
}

// Terminates even processes that have already ended, then waits before closing both handles, so no
// child outlives the test.
void EndAndClose(platform::ProcessInformation& process) {
  platform::TerminateProcess(process.process, 0);
  platform::WaitForSingleObject(process.process, 5000);
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);
}

class EngineProgramsTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(EngineProgramsTest, StrayProgramsEndOnlyBelowTheProgramsFolder) {
  const OwnFolder below(machine_, JoinPath(ProgramFolder(), UniqueName(L"strays-")));
  const OwnFolder elsewhere(machine_, MachineFolder(L"elsewhere-"));
  CreateFolderTree(below / L"deeper");
  struct Stray {
    std::wstring path;
    bool ends;
  };
  // Only the two engine program names count, in any letter case and in any subfolder below the
  // program folder. A longer name, another program, or the same names outside that folder must
  // keep running.
  const std::vector<Stray> strays = {
      {below / L"xray.exe", true},          {JoinPath(below / L"deeper", L"TUN2SOCKS.EXE"), true},
      {below / L"xray.exe.old.exe", false}, {below / L"test_child.exe", false},
      {elsewhere / L"xray.exe", false},     {elsewhere / L"tun2socks.exe", false},
  };
  std::vector<platform::ProcessInformation> processes;
  for (const Stray& stray : strays) {
    PlaceTestChild(machine_, stray.path);
    processes.push_back(StartSleeping(stray.path));
  }

  // Called once after every stray is running, so one sweep judges them all.
  VpnService::KillStrayEngineProcesses();

  for (std::size_t i = 0; i < strays.size(); ++i) {
    SCOPED_TRACE(platform::WideToAnsi(strays[i].path));
    if (strays[i].ends) {
      EXPECT_TRUE(Ended(processes[i]));
      // Starts at 1 so the check shows the exit code was really written as 0.
      std::uint32_t code = 1;
      EXPECT_TRUE(platform::GetExitCodeProcess(processes[i].process, &code));
      EXPECT_EQ(code, 0u);
    } else {
      // A 200 ms wait that times out shows the process is still running.
      EXPECT_EQ(platform::WaitForSingleObject(processes[i].process, 200), platform::kWaitTimeout);
    }
    EndAndClose(processes[i]);
  }
}

TEST_F(EngineProgramsTest, CandidatesBesideTheCurrentDirectoryInTheirOrder) {
  const OwnFolder outer(machine_, MachineFolder(L"discovery-"));
  const std::wstring current = outer / L"work";
  // The lookup works relative to the current directory. It is changed to `work` here and restored
  // at the end.
  const std::filesystem::path previous = std::filesystem::current_path();
  ASSERT_TRUE(CreateFolderTree(current));
  std::filesystem::current_path(machine_.HostPath(current));
  const std::wstring own = JoinPath(current, L"xray.exe");
  const std::wstring xray = JoinPath(current, L"xray\\xray.exe");
  const std::wstring windows = JoinPath(current, L"windows\\xray\\xray.exe");
  const std::wstring parent = outer / L"xray\\xray.exe";
  struct Case {
    const char* what;
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    std::wstring found;
  };
  // Each row lists the files that exist, and the expected hit is the first that exists in the
  // order own, xray, windows, parent. In the last row, folders at the first two candidate paths
  // exist but are not taken as programs.
  const std::vector<Case> cases = {
      {"the current directory first", {own, xray, windows, parent}, {}, own},
      {"then its xray folder", {xray, windows, parent}, {}, xray},
      {"then windows\\xray", {windows, parent}, {}, windows},
      {"then the parent's xray folder", {parent}, {}, parent},
      {"a folder named xray.exe is no hit", {parent}, {own, xray}, parent},
  };
  VpnService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All four candidates are removed before each row so one row's files do not carry into the
    // next. The same service is asked every time.
    for (const std::wstring& path : {own, xray, windows, parent}) machine_.Remove(path);
    for (const std::wstring& folder : c.folders) CreateFolderTree(folder);
    for (const std::wstring& file : c.files) machine_.WriteFile(file, "program");
    EXPECT_EQ(service.FindXrayExecutable().value_or(L"-"), c.found);
  }
  std::filesystem::current_path(previous);
}

TEST_F(EngineProgramsTest, TheConfigurationFileHoldsTheTextByteForByte) {
  VpnService service;
  // Bytes above 0x7F and both LF and CRLF line endings show the file is written without any
  // conversion.
  const std::string text = "{\n  \"a\": \"\xc3\xa9\",\n  \"b\": [1, 2]\r\n}\n";
  std::wstring path;
  ASSERT_TRUE(service.WriteXrayConfigFile(text, &path));
  const std::wstring folder = JoinPath(*TempFolderPath(), L"tavilo_vpn");
  EXPECT_EQ(ParentPath(path), folder);
  // The +1 skips the separator between the folder and the file name.
  const std::wstring name = path.substr(folder.size() + 1);
  EXPECT_EQ(name.rfind(L"vpn_config_", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), L".json");
  EXPECT_EQ(machine_.ReadFile(path), text);
  platform::DeleteFileW(path);
}

TEST_F(EngineProgramsTest, ACheckRunThatFailsIsLoggedWithItsExitCode) {
  const OwnFolder folder(machine_, MachineFolder(L"check-"));
  PlaceTestChild(machine_, folder / L"xray.exe");
  VpnService service;
  // The peer sets the path directly, without discovery, so the check runs the test child under the
  // name xray.exe.
  VpnServiceTestPeer::XrayPath(service) = folder / L"xray.exe";
  // test_child takes "run" for a step it does not know, and ends with 2.
  EXPECT_FALSE(service.ValidateXrayConfig("C:\\none.json"));
  EXPECT_NE(TunnelLogLines(machine_).find("@ Xray config validation failed (exit 2)\r\n"),
            std::string::npos)
      << TunnelLogLines(machine_);
  // With an empty path the check fails too, having no program to run.
  VpnServiceTestPeer::XrayPath(service).clear();
  EXPECT_FALSE(service.ValidateXrayConfig("C:\\none.json"));
}

}  // namespace
}  // namespace norvane::test
