// The tunnel service on the simulated host, as the Service Control Manager
// runs it: its replies over the pipe, whom it serves, its stop with clients
// in every state, the owner watchdog, the pipe squatter, the data folder and
// the recovery of a clean machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/data_folder.h"
#include "engine/dns/state_file.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service_control.h"
#include "platform/sim/dns_client.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "platform/sim/network.h"
#include "platform/sim/pipes.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "service/ipc/pipe_protocol.h"
#include "tests/service/open_service.h"
#include "tests/service/service_machine.h"
#include "tests/support/sim_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;

constexpr wchar_t kDataFolder[] = L"C:\\ProgramData\\Norvane";

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The machine's DNS text without the service's persistent adapter.
std::string WithoutTunnelAdapter(const std::string& text) {
  std::string kept;
  bool tunnel = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end + 1 - at);
    if (!line.starts_with(" ")) tunnel = line.starts_with("Norvane (");
    if (!tunnel) kept += line;
    at = end + 1;
  }
  return kept;
}

class ServiceTest : public ::testing::Test {
 protected:
  std::string Log() const { return TunnelLogLines(machine_); }
  std::string WriteConfig(const std::string& name, const std::string& text) const {
    const std::wstring path = L"C:\\Users\\me\\" + sim::WideFromUtf8(name);
    machine_.WriteFile(path, text);
    return sim::Utf8FromWide(path);
  }

  ServiceMachine machine_;
};

TEST_F(ServiceTest, AnswersEveryCommandAsTheProtocolSays) {
  ASSERT_TRUE(machine_.StartService()) << Log();
  struct Case {
    std::string arguments;
    std::string reply;
  };
  const std::string empty = WriteConfig("empty.json", "");
  const std::string logged =
      WriteConfig("logged.json", R"({"log": {"access": "C:\\Windows\\system32\\x.dll"}})");
  const Case cases[] = {
      {"ping", "OK"},
      {"status", "OK running=0 tunnel=0 up=0 down=0"},
      {"code 0", "ERR:Unknown command."},
      {"code 9", "ERR:Unknown command."},
      {"emptystart", "ERR:Missing VPN config."},
      {"start proxy \"" + empty + "\"",
       "ERR:Invalid VPN configuration. The server config could not be parsed."},
      {"start vpn \"" + logged + "\"",
       "ERR:The configuration sends xray's log to a file (\"log\": \"access\" or \"error\"), which "
       "the tunnel service does not allow."},
      {"stop", "OK"},
  };
  for (const Case& request : cases) {
    const Finished answer = machine_.Client(request.arguments);
    EXPECT_EQ(answer.out, request.reply + "\n") << request.arguments << "\n" << Log();
  }
  ASSERT_TRUE(machine_.StopService());
  const std::string log = Log();
  for (const char* line :
       {"@ IPC server command 9 received\r\n", "@ IPC start (payload bytes=0)\r\n",
        "@ IPC start failed: missing config\r\n", "@ IPC start (payload bytes=2)\r\n",
        "@ IPC start failed: Invalid VPN configuration. The server config could not be "
        "parsed.\r\n",
        "@ IPC stop\r\n"}) {
    EXPECT_TRUE(Holds(log, line)) << line << log;
  }
  // The start, the recovery and the stop, in their order.
  std::size_t at = 0;
  for (const char* line :
       {"NorvaneTunnel service starting", "dns-guard: purged stale filters/provider/sublayer",
        "IPC ping", "NorvaneTunnel: stopping tunnel", "Stop completed in",
        "NorvaneTunnel: stopped"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

// Refusals are logged at a bounded rate: a program that connects in a loop
// writes one line and a count, and costs the programs served nothing.
TEST_F(ServiceTest, ServesOnlyProgramsDirectlyInItsOwnFolder) {
  ASSERT_TRUE(machine_.StartService());
  for (const wchar_t* outside : {kOutsideClientPath, kSubfolderClientPath}) {
    const Finished refused = machine_.Client("ping", outside);
    EXPECT_EQ(refused.exitCode, 1u);
    EXPECT_TRUE(refused.out.starts_with("no reply")) << refused.out;
  }
  std::future<Finished> loop = std::async(
      std::launch::async, [&] { return machine_.Client("load 40", kOutsideClientPath); });
  EXPECT_EQ(machine_.Client("ping").out, "OK\n");
  const std::string refusedInALoop = loop.get().out;
  EXPECT_TRUE(refusedInALoop.ends_with(")\n0\n")) << refusedInALoop;
  EXPECT_EQ(machine_.Client("ping").out, "OK\n");
  ASSERT_TRUE(machine_.StopService());
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "IPC reject: caller outside install directory"), 1) << log;
  EXPECT_TRUE(Holds(log, "@ IPC reject: 41 more refused connections not logged\r\n")) << log;
  EXPECT_EQ(Occurrences(log, "IPC ping"), 2) << log;
}

// The stop joins the listener: neither a client that sends nothing nor one
// that sends half a frame may hold it.
TEST_F(ServiceTest, StopsWithAClientThatSendsNothingOrHalfAFrame) {
  for (const char* mode : {"silent", "half"}) {
    ASSERT_TRUE(machine_.StartService()) << mode;
    std::future<Finished> client = std::async(
        std::launch::async, [&] { return machine_.Client(std::string(mode) + " 60000"); });
    ASSERT_TRUE(AClientTookThePipe()) << mode;
    ASSERT_TRUE(machine_.StopService()) << mode << Log();
    EXPECT_EQ(client.get().out, "connected\ndropped\n") << mode;
  }
}

TEST_F(ServiceTest, DropsAClientThatDoesNotCompleteItsRequestInTime) {
  ASSERT_TRUE(machine_.StartService());
  std::future<Finished> silent =
      std::async(std::launch::async, [&] { return machine_.Client("half 20000"); });
  // The listener is held by the half request until its time runs out; a
  // request behind it is answered then.
  ASSERT_TRUE(AClientTookThePipe());
  EXPECT_EQ(machine_.Client("ping").out, "OK\n") << Log();
  EXPECT_EQ(silent.get().out, "connected\ndropped\n");
}

TEST_F(ServiceTest, AnotherProgramMayNeitherHoldTheNameFirstNorAddAnInstance) {
  platform::Handle squatter;
  {
    RunAs user(sim::kStandardUser);
    squatter =
        platform::CreateNamedPipeW(norvane::ipc::kPipeName, platform::kPipeAccessDuplex, 0,
                                   platform::kPipeUnlimitedInstances, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, platform::kInvalidHandleValue);
  }
  ASSERT_TRUE(machine_.StartService());
  for (int i = 0; i < 300 && !Holds(Log(), "CreateNamedPipe failed: 5"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(Holds(Log(), "CreateNamedPipe failed: 5")) << Log();
  platform::CloseHandle(squatter);
  EXPECT_EQ(machine_.Client("ping").out, "OK\n") << Log();

  RunAs user(sim::kStandardUser);
  const platform::Handle second =
      platform::CreateNamedPipeW(norvane::ipc::kPipeName, platform::kPipeAccessDuplex, 0,
                                 platform::kPipeUnlimitedInstances, 4096, 4096, 0, nullptr);
  EXPECT_EQ(second, platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

// While the service runs, its pipe has an instance at every moment: a
// standard user's program that tries to make the pipe while clients come
// and go (refused ones, served ones, ones that close at once) never gets it.
TEST_F(ServiceTest, NoOtherProgramTakesTheNameBetweenConnections) {
  ASSERT_TRUE(machine_.StartService());
  RunAs user(sim::kStandardUser);
  std::atomic<bool> done{false};
  std::future<int> squatted = std::async(std::launch::async, [&] {
    int taken = 0;
    while (!done) {
      const platform::UniqueHandle squatter(platform::CreateNamedPipeW(
          norvane::ipc::kPipeName,
          platform::kPipeAccessDuplex | platform::kFileFlagFirstPipeInstance, 0,
          platform::kPipeUnlimitedInstances, 4096, 4096, 0, nullptr));
      if (squatter.Holds()) ++taken;
    }
    return taken;
  });
  std::future<Finished> refused = std::async(
      std::launch::async, [&] { return machine_.Client("load 30", kOutsideClientPath); });
  for (int i = 0; i < 30; ++i) {
    const platform::UniqueHandle closedAtOnce(platform::CreateFileW(
        norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0));
  }
  EXPECT_EQ(machine_.Client("load 30").out, "30\n") << Log();
  refused.get();
  done = true;
  EXPECT_EQ(squatted.get(), 0) << Log();
}

// SetServiceStatus: a lengthy start reports start pending with a checkpoint
// that rises with each step and a wait hint for the step.
TEST_F(ServiceTest, TheStartReportsItsStepsWithRisingCheckpoints) {
  OpenService service(platform::kServiceStart | platform::kServiceQueryStatus);
  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
  std::vector<platform::ServiceStatus> pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  platform::ServiceStatus status;
  while (std::chrono::steady_clock::now() < deadline &&
         platform::QueryServiceStatus(service.get(), &status) &&
         status.currentState == platform::kServiceStartPending) {
    if (pending.empty() || pending.back().checkPoint != status.checkPoint)
      pending.push_back(status);
  }
  ASSERT_EQ(status.currentState, platform::kServiceRunning);
  EXPECT_EQ(status.checkPoint, 0u);
  ASSERT_FALSE(pending.empty());
  EXPECT_GT(pending.back().checkPoint, 0u);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].checkPoint != 0) EXPECT_GT(pending[i].waitHint, 0u) << i;
    if (i > 0) EXPECT_GT(pending[i].checkPoint, pending[i - 1].checkPoint) << i;
  }
}

TEST_F(ServiceTest, TakesBackADataFolderAUserMadeAndActsOnNoPlantedBackup) {
  const std::string dnsBefore = sim::DnsStateText();
  {
    RunAs user(sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(kDataFolder));
    // Backups that would point the adapter at the user's server and set
    // both policy values.
    *platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\dns_restore.v1")
        << "v2\n1\nEthernet\n7\n0\n0\n1\n1\n203.0.113.66\n0\n";
    *platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\smhnr_restore.v1")
        << "v1\n1\n1\n1\n1\n";
    // A record that would have the service delete the default route.
    *platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\network_changes.v1")
        << "v1\n0\n1\n0.0.0.0\n0.0.0.0\n192.168.1.1\n0\n1\n0\n";
  }
  const sim::Network network = sim::Read<sim::Network>();
  ASSERT_TRUE(machine_.StartService()) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Holds(log,
                    "service: C:\\ProgramData\\Norvane is owned by another account; taking "
                    "it back"))
      << log;
  EXPECT_TRUE(Holds(log, "dns-leak: DNS backup left alone: not owned by SYSTEM or Administrators"))
      << log;
  EXPECT_TRUE(
      Holds(log, "dns-guard: SMHNR backup left alone: not owned by SYSTEM or Administrators"))
      << log;
  EXPECT_EQ(WithoutTunnelAdapter(sim::DnsStateText()), dnsBefore);
  EXPECT_TRUE(Holds(dnsBefore, "DisableSmartNameResolution absent")) << dnsBefore;
  EXPECT_TRUE(machine_.Exists(L"C:\\ProgramData\\Norvane\\dns_restore.v1"));
  EXPECT_TRUE(Holds(log,
                    "routes: network changes record left alone: not owned by SYSTEM or "
                    "Administrators"))
      << log;
  EXPECT_EQ(sim::Read<sim::Network>().ipv4Routes, network.ipv4Routes);
  EXPECT_TRUE(machine_.Exists(L"C:\\ProgramData\\Norvane\\network_changes.v1"));

  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::SidPointer owner = nullptr;
  ASSERT_EQ(platform::GetNamedSecurityInfoW(kDataFolder, platform::kSeFileObject,
                                            platform::kOwnerSecurityInformation, &owner, nullptr,
                                            &descriptor),
            0u);
  EXPECT_TRUE(platform::IsWellKnownSid(owner, platform::kWinBuiltinAdministratorsSid));
  platform::LocalFree(descriptor);
  RunAs user(sim::kStandardUser);
  for (const wchar_t* folder : {kDataFolder, L"C:\\ProgramData\\Norvane\\logs"}) {
    EXPECT_FALSE(*platform::OpenBinaryWriteStream(std::wstring(folder) + L"\\planted"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_FALSE(platform::CreateDirectoryW(std::wstring(folder) + L"\\sub"));
  }
}

// What a standard user left in the data folder before the service's first
// start is neither followed nor used: a junction in place of "logs", a
// planted ".new" of the DNS backup, and a symbolic link in place of the
// policy backup's ".new" (made here by an administrator; a user reaches the
// same through a junction and an object-manager link) are removed, the log
// is written in a folder of the service's own, and what the links pointed
// to keeps its owner and its bytes.
TEST_F(ServiceTest, RemovesLinksAndPlantedFilesInTheDataFolderBeforeWritingThere) {
  const std::wstring folder = kDataFolder;
  const std::wstring elsewhere = L"C:\\ProgramData\\Elsewhere";
  {
    RunAs user(sim::kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(folder));
    ASSERT_TRUE(platform::CreateDirectoryW(elsewhere));
    *platform::OpenBinaryWriteStream(elsewhere + L"\\victim.txt") << "the user's own";
    ASSERT_TRUE(sim::CreateJunction(folder + L"\\logs", elsewhere));
    *platform::OpenBinaryWriteStream(folder + L"\\dns_restore.v1.new") << "planted";
    EXPECT_FALSE(
        sim::CreateSymbolicLink(folder + L"\\smhnr_restore.v1.new", elsewhere + L"\\victim.txt"));
    EXPECT_EQ(platform::GetLastError(), sim::kErrorPrivilegeNotHeld);
  }
  {
    RunAs admin(sim::kElevatedUser);
    ASSERT_TRUE(
        sim::CreateSymbolicLink(folder + L"\\smhnr_restore.v1.new", elsewhere + L"\\victim.txt"));
  }
  ASSERT_TRUE(machine_.StartService()) << Log();
  ASSERT_TRUE(machine_.StopService()) << Log();
  const std::string log = Log();
  for (const char* line : {
           "service: folder C:\\ProgramData\\Norvane\\logs is a link; removed",
           "dns-leak: DNS backup C:\\ProgramData\\Norvane\\dns_restore.v1.new is owned by "
           "another account; removed",
           "dns-guard: SMHNR backup C:\\ProgramData\\Norvane\\smhnr_restore.v1.new is a link; "
           "removed",
       }) {
    EXPECT_TRUE(Holds(log, line)) << line << "\n" << log;
  }
  EXPECT_TRUE(Holds(log, "NorvaneTunnel service starting")) << log;
  EXPECT_FALSE(machine_.Exists(elsewhere + L"\\tunnel.log"));
  EXPECT_EQ(machine_.ReadFile(elsewhere + L"\\victim.txt"), "the user's own");
  EXPECT_FALSE(OwnedBySystemOrAdministrators(elsewhere));
  EXPECT_FALSE(OwnedBySystemOrAdministrators(elsewhere + L"\\victim.txt"));
  EXPECT_FALSE(machine_.Exists(folder + L"\\dns_restore.v1.new"));
  EXPECT_FALSE(IsReparsePoint(folder + L"\\logs"));
  EXPECT_TRUE(OwnedBySystemOrAdministrators(folder + L"\\logs\\tunnel.log"));
}

// Without a backup the policy values are not the session's: the recovery
// leaves an administrator's setting alone.
TEST_F(ServiceTest, RecoveryOfACleanMachineLeavesThePolicyValuesAlone) {
  platform::Hkey key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(platform::kHkeyLocalMachine,
                                      L"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient",
                                      platform::kRegOptionNonVolatile, platform::kKeySetValue, &key,
                                      nullptr),
            platform::kErrorSuccess);
  const std::uint8_t one[4] = {1, 0, 0, 0};
  platform::RegSetValueExW(key, L"DisableSmartNameResolution", platform::kRegDword, one, 4);
  platform::RegCloseKey(key);
  ASSERT_TRUE(machine_.StartService());
  ASSERT_TRUE(machine_.StopService());
  const std::string registry = sim::DnsStateText();
  EXPECT_TRUE(Holds(registry, "DisableSmartNameResolution")) << registry;
  EXPECT_FALSE(Holds(Log(), "force-cleared")) << Log();
}

TEST_F(ServiceTest, ConsoleModeServesUntilEnterAndOnlyTheExactArgumentSelectsIt) {
  const Finished wrongCase = RunToEnd(Quoted(kServicePath) + " --Console");
  EXPECT_EQ(wrongCase.exitCode, platform::kErrorFailedServiceControllerConnect);

  platform::Handle inputRead = nullptr;
  platform::Handle inputWrite = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&inputRead, &inputWrite, true));
  platform::SetHandleInheritable(inputWrite, false);
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdInput = inputRead;
  std::vector<char> line = Writable(Quoted(kServicePath) + " --console");
  platform::ProcessInformation console;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &console));
  platform::CloseHandle(inputRead);
  EXPECT_EQ(machine_.Client("ping").out, "OK\n") << Log();
  std::uint32_t written = 0;
  platform::WriteFile(inputWrite, "\n", 1, &written);
  EXPECT_EQ(platform::WaitForSingleObject(console.process, 30000), platform::kWaitObject0);
  std::uint32_t code = 1;
  platform::GetExitCodeProcess(console.process, &code);
  EXPECT_EQ(code, 0u);
  for (platform::Handle handle : {inputWrite, console.process, console.thread}) {
    platform::CloseHandle(handle);
  }
  EXPECT_TRUE(Holds(Log(), "NorvaneTunnel console mode")) << Log();
}

}  // namespace
}  // namespace norvane::test
