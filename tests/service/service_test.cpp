// The tunnel service on the simulated host, as the Service Control Manager
// runs it: its replies over the pipe, whom it serves, its stop with clients
// in every state, the owner watchdog, the pipe squatter, the data folder and
// the recovery of a clean machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service_control.h"
#include "platform/sim/dns_client.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/pipes.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "service/ipc/pipe_protocol.h"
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

// Whether a live client has taken an instance of the service's pipe,
// waiting up to 30 s: a client program starts slowly on a busy machine.
bool AClientTookThePipe() {
  for (int i = 0; i < 300; ++i) {
    for (const sim::NamedPipe& pipe : sim::Read<sim::NamedPipes>().pipes) {
      for (const sim::PipeInstance& instance : pipe.instances) {
        if (instance.state == sim::PipeInstanceState::kConnected && sim::IsAlive(instance.client)) {
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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

TEST_F(ServiceTest, ServesOnlyProgramsDirectlyInItsOwnFolder) {
  ASSERT_TRUE(machine_.StartService());
  for (const wchar_t* outside : {kOutsideClientPath, kSubfolderClientPath}) {
    const Finished refused = machine_.Client("ping", outside);
    EXPECT_EQ(refused.exitCode, 1u);
    EXPECT_TRUE(refused.out.starts_with("no reply")) << refused.out;
  }
  EXPECT_EQ(machine_.Client("ping").out, "OK\n");
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "IPC reject: caller outside install directory"), 2) << log;
  EXPECT_EQ(Occurrences(log, "IPC ping"), 1) << log;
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
