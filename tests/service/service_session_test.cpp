// The tunnel service with VPN sessions: the owner watchdog, many clients at
// once, and the start-up recovery after a session killed at every step.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/dns/state_file.h"
#include "engine/windows_paths.h"
#include "platform/module.h"
#include "platform/security.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/sync.h"
#include "tests/service/service_machine.h"
#include "tests/support/sim_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

constexpr char kOrphanLine[] =
    "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ServiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()) << world_.error(); }
  std::string Log() const { return TunnelLogLines(machine_); }

  // Runs a session in a process of its own that is killed at the nth call
  // of those named whose subject holds match, and ends what it started.
  void RunKilledSession(const std::vector<const char*>& calls, const char* match,
                        std::uint32_t nth = 1) {
    for (const char* call : calls) {
      platform::sim::FaultRule kill;
      kill.call = call;
      kill.match = match;
      kill.program = "norvane.exe";
      kill.fromCall = nth;
      kill.error = platform::sim::kFaultEndsProcess;
      machine_.AddFault(kill);
    }
    {
      SessionHost host(machine_);
      ASSERT_EQ(host.Start(world_.ConfigFile(world_.Config())), "ok");
      ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(90))) << host.ErrorText();
    }
    machine_.EndMachineProcesses();
    ASSERT_TRUE(platform::sim::ClearFaultRules());
  }

  // Starts a session through the service from an owner that stays a minute,
  // and waits until its DNS leak protection is applied.
  void StartProtectedSession(std::future<Finished>* owner) {
    const std::string config = world_.ConfigFile(world_.Config());
    *owner = std::async(std::launch::async, [this, config] {
      return machine_.Client("start vpn \"" + config + "\" 60000");
    });
    const std::string protectedLine = "dns-guard: blocking DNS on non-Norvane interfaces";
    for (int i = 0; i < 1200 && !Contains(Log(), protectedLine); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Contains(Log(), protectedLine)) << Log();
  }

  ServiceMachine machine_;
  CoreWorld world_;
};

TEST_F(ServiceSessionTest, WatchdogStopsTheTunnelOfAnOwnerThatEnded) {
  ASSERT_TRUE(machine_.StartService());
  const std::string config = world_.ConfigFile(world_.Config());
  // The client is the owner; it ends right after the reply.
  EXPECT_EQ(machine_.Client("start vpn \"" + config + "\"").out, "OK\n") << Log();
  for (int i = 0; i < 200 && !Contains(Log(), kOrphanLine); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Contains(Log(), kOrphanLine)) << Log();
  EXPECT_TRUE(machine_.Client("status").out.starts_with("OK running=0 ")) << Log();

  // A stop from another client while the owner runs lets the owner go: its
  // end stops nothing.
  std::future<Finished> owner = std::async(
      std::launch::async, [&] { return machine_.Client("start vpn \"" + config + "\" 6000"); });
  for (int i = 0; i < 200 && Occurrences(Log(), "IPC start accepted") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(machine_.Client("stop").out, "OK\n");
  EXPECT_EQ(owner.get().out, "OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string log = Log();
  EXPECT_EQ(log.find(kOrphanLine), log.rfind(kOrphanLine)) << log;
}

// The service's stop ends a session wherever it is, and returns the machine:
// while it connects, and once DNS leak protection is applied, when the
// stop's DNS restore thread is waited for.
TEST_F(ServiceSessionTest, StopEndsASessionConnectingOrProtectedAndUndoesIt) {
  const std::string config = world_.ConfigFile(world_.Config());
  for (const bool protectedFirst : {false, true}) {
    ASSERT_TRUE(machine_.StartService()) << Log();
    std::future<Finished> owner = std::async(
        std::launch::async, [&] { return machine_.Client("start vpn \"" + config + "\" 60000"); });
    const std::string protectedLine = "dns-guard: blocking DNS on non-Norvane interfaces";
    const int protections = Occurrences(Log(), protectedLine);
    for (int i = 0; i < 1200; ++i) {
      const std::string log = Log();
      if (protectedFirst ? Occurrences(log, protectedLine) > protections
                         : Occurrences(log, "IPC start accepted") > protections) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (protectedFirst) ASSERT_GT(Occurrences(Log(), protectedLine), protections) << Log();
    const std::optional<std::chrono::milliseconds> stopped = machine_.StopService();
    ASSERT_TRUE(stopped) << Log();
    if (protectedFirst) EXPECT_TRUE(Contains(Log(), "dns-leak: restored DNS on Ethernet")) << Log();
    std::vector<std::string> left = machine_.SessionLeftovers();
    std::erase_if(left, [](const std::string& item) { return item.ends_with(".exe runs"); });
    EXPECT_EQ(left, std::vector<std::string>())
        << (protectedFirst ? "protected" : "connecting") << "\n"
        << Log();
    machine_.EndMachineProcesses();
    owner.get();
  }
}

// Every request whose payload was read gets a reply: a stop control that
// arrives while a client's stop of a protected session runs lets that
// command's reply be written.
TEST_F(ServiceSessionTest, AStopDuringACommandStillRepliesToIt) {
  ASSERT_TRUE(machine_.StartService());
  std::future<Finished> owner;
  ASSERT_NO_FATAL_FAILURE(StartProtectedSession(&owner));
  std::future<Finished> stop =
      std::async(std::launch::async, [&] { return machine_.Client("stop"); });
  for (int i = 0; i < 2000 && !Contains(Log(), "IPC stop"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(machine_.StopService()) << Log();
  EXPECT_EQ(stop.get().out, "OK\n") << Log();
  machine_.EndMachineProcesses();
  owner.get();
}

// The service's own session undoes its changes at the stop whatever became
// of its mark: a standard user's mutex under the mark's former global name
// changes nothing, and a mark that cannot be made stops no clean-up.
TEST_F(ServiceSessionTest, TheServicesOwnSessionUndoesItsChangesWithoutItsMark) {
  platform::UniqueHandle squatted;
  {
    RunAs user(platform::sim::kStandardUser);
    squatted.Reset(platform::CreateMutexW(L"Global\\NorvaneSessionChanges"));
    ASSERT_TRUE(squatted.Holds());
  }
  platform::sim::FaultRule refused;
  refused.call = "CreatePrivateNamespaceW";
  refused.program = "tunnel_service.exe";
  refused.error = platform::kErrorAccessDenied;
  machine_.AddFault(refused);
  ASSERT_TRUE(machine_.StartService()) << Log();
  std::future<Finished> owner = std::async(std::launch::async, [&] {
    return machine_.Client("start vpn \"" + world_.ConfigFile(world_.Config()) + "\" 60000");
  });
  const std::string protectedLine = "dns-guard: blocking DNS on non-Norvane interfaces";
  for (int i = 0; i < 1200 && !Contains(Log(), protectedLine); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Contains(Log(), protectedLine)) << Log();
  ASSERT_TRUE(machine_.StopService()) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "session mark could not be made: CreatePrivateNamespaceW failed: 5"))
      << log;
  EXPECT_FALSE(Contains(log, "holds its changes")) << log;
  std::vector<std::string> left = machine_.SessionLeftovers();
  std::erase_if(left, [](const std::string& item) { return item.ends_with(".exe runs"); });
  EXPECT_EQ(left, std::vector<std::string>()) << log;
  machine_.EndMachineProcesses();
  owner.get();
}

// The files of a folder, by name (folders left out).
std::vector<std::string> FilesIn(const ServiceMachine& machine, const std::wstring& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(machine.HostPath(folder), error)) {
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsSessionConfig(const std::string& name) {
  return name.starts_with("vpn_config_") && name != "vpn_config_notes.json" &&
         name != "vpn_config_1.json";
}

// The service writes a session's configuration, with the user's server and
// credentials, where only SYSTEM and Administrators may open it: SYSTEM's
// own temporary folder, or on a Windows without GetTempPath2W a folder in
// the data folder, which a user who made it first loses. The next session
// removes what a killed one left there, and only that.
TEST_F(ServiceSessionTest, ConfigurationsGoWhereOnlySystemAndAdministratorsMayOpenThem) {
  const std::string config = world_.ConfigFile(world_.Config());
  // The data folder first, while a user may still make folders in it.
  for (const bool withoutCall : {true, false}) {
    const std::wstring folder =
        withoutCall ? L"C:\\ProgramData\\Norvane\\temp" : L"C:\\Windows\\SystemTemp\\tavilo_vpn";
    SCOPED_TRACE(platform::sim::Utf8FromWide(folder));
    {
      RunAs user(platform::sim::kStandardUser);
      ASSERT_TRUE(CreateFolderTree(folder));
      // A killed session's file, and one of another name.
      machine_.WriteFile(folder + L"\\vpn_config_1.json", "{\"server\": \"killed\"}");
      machine_.WriteFile(folder + L"\\vpn_config_notes.json", "{}");
      ASSERT_TRUE(CreateFolderTree(L"C:\\Windows\\Temp\\tavilo_vpn"));
    }
    if (withoutCall) {
      platform::sim::FaultRule missing;
      missing.call = "GetTempPath2W";
      missing.error = platform::kErrorProcNotFound;
      machine_.AddFault(missing);
    }
    ASSERT_TRUE(machine_.StartService()) << Log();
    std::future<Finished> owner = std::async(
        std::launch::async, [&] { return machine_.Client("start vpn \"" + config + "\" 60000"); });
    std::vector<std::string> files;
    for (int i = 0; i < 600; ++i) {
      files = FilesIn(machine_, folder);
      if (std::any_of(files.begin(), files.end(), IsSessionConfig)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(std::count_if(files.begin(), files.end(), IsSessionConfig), 1) << Log();
    EXPECT_EQ(std::count(files.begin(), files.end(), "vpn_config_1.json"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "vpn_config_notes.json"), 1);
    EXPECT_EQ(FilesIn(machine_, L"C:\\Windows\\Temp\\tavilo_vpn"), std::vector<std::string>());
    EXPECT_TRUE(OwnedBySystemOrAdministrators(folder));
    platform::SecurityDescriptorPointer descriptor = nullptr;
    platform::AclPointer dacl = nullptr;
    ASSERT_EQ(platform::GetNamedSecurityInfoW(folder.c_str(), platform::kSeFileObject,
                                              platform::kDaclSecurityInformation, nullptr, &dacl,
                                              &descriptor),
              0u);
    wchar_t* sddl = nullptr;
    ASSERT_TRUE(platform::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, platform::kSddlRevision1, platform::kDaclSecurityInformation, &sddl));
    EXPECT_EQ(std::wstring(sddl).find(L";BU)"), std::wstring::npos);
    EXPECT_EQ(std::wstring(sddl).find(L";WD)"), std::wstring::npos);
    platform::LocalFree(sddl);
    platform::LocalFree(descriptor);
    ASSERT_TRUE(machine_.StopService()) << Log();
    EXPECT_EQ(FilesIn(machine_, folder), std::vector<std::string>{"vpn_config_notes.json"});
    machine_.EndMachineProcesses();
    owner.get();
    ASSERT_TRUE(platform::sim::ClearFaultRules());
  }
}

// A session of the application's own process (in-process mode) holds its
// changes: the service's recovery, and its stop of an engine that runs no
// session, leave them alone.
TEST_F(ServiceSessionTest, LeavesALiveSessionOfAnotherProcessAlone) {
  SessionHost host(machine_);
  ASSERT_EQ(host.Start(world_.ConfigFile(world_.Config())), "ok");
  ASSERT_TRUE(host.AwaitReady()) << host.ErrorText();
  // Its DNS protection, which follows the tunnel's readiness, in place too:
  // adapters, policy and guard.
  std::vector<std::string> live;
  for (int i = 0; i < 600; ++i) {
    live = machine_.SessionLeftovers();
    if (std::find(live.begin(), live.end(), "file smhnr_restore.v1") != live.end() &&
        std::find(live.begin(), live.end(), "WFP filter Norvane DNS leak guard") != live.end()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(std::find(live.begin(), live.end(), "file smhnr_restore.v1"), live.end());
  // The guard's last filters and the policy's values come in the same breath.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The session's traffic counters run a short-lived xray now and then, so
  // the running programs are compared apart from the rest.
  const auto withoutPrograms = [](std::vector<std::string> items) {
    std::erase_if(items, [](const std::string& item) { return item.ends_with(".exe runs"); });
    return items;
  };
  live = withoutPrograms(machine_.SessionLeftovers());

  ASSERT_TRUE(machine_.StartService()) << Log();
  EXPECT_EQ(machine_.Client("stop").out, "OK\n");
  EXPECT_TRUE(machine_.StopService());
  const std::string log = Log();
  EXPECT_TRUE(Contains(
      log, "recovery: a VPN session of another process holds its changes; left as they are"))
      << log;
  EXPECT_TRUE(Contains(
      log, "A VPN session of another process holds its changes; the machine is left as it is"))
      << log;
  EXPECT_FALSE(Contains(log, "dns-guard: purged stale")) << log;
  EXPECT_EQ(withoutPrograms(machine_.SessionLeftovers()), live);
  EXPECT_FALSE(machine_.RunningProcesses(L"xray.exe").empty());
  EXPECT_EQ(machine_.RunningProcesses(L"tun2socks.exe").size(), 1u);
  EXPECT_TRUE(host.AwaitStatus("ready=1").find("ready=1") != std::string::npos);
  host.Stop();
}

TEST_F(ServiceSessionTest, ManyClientsAtOnceAreAllAnsweredAndTheStopStillCompletes) {
  ASSERT_TRUE(machine_.StartService());
  constexpr int kClients = 4;
  constexpr int kRequests = 250;
  std::vector<std::future<Finished>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(
        std::launch::async, [&] { return machine_.Client("load " + std::to_string(kRequests)); }));
  }
  // Among them: clients that send nothing or half a request, and a code
  // that the service does not know.
  std::vector<std::future<Finished>> others;
  for (const char* arguments : {"silent 8000", "half 8000", "code 77"}) {
    others.push_back(std::async(std::launch::async, [&machine = machine_, arguments] {
      return machine.Client(arguments);
    }));
  }
  for (std::future<Finished>& client : clients) {
    EXPECT_EQ(client.get().out, std::to_string(kRequests) + "\n");
  }
  EXPECT_EQ(others[2].get().out, "ERR:Unknown command.\n");
  EXPECT_TRUE(machine_.StopService());
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(others[i].get().out, "connected\ndropped\n");
}

// A session killed once its bypass routes and firewall rule are in place:
// the next session undoes them, once, from their record, and neither its
// stop nor the service's recovery after it finds anything left to undo.
TEST_F(ServiceSessionTest, WhatAKilledSessionRecordedIsUndoneOnceByTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(
      RunKilledSession({"CreateProcessA", "CreateProcessW"}, "add route 0.0.0.0/0"));
  const std::vector<std::string> left = machine_.SessionLeftovers();
  ASSERT_NE(std::find(left.begin(), left.end(), "file network_changes.v1"), left.end());
  ASSERT_NE(std::find(left.begin(), left.end(), "firewall rule Norvane Proxy Sharing"), left.end());
  {
    SessionHost next(machine_);
    ASSERT_EQ(next.Start(world_.ConfigFile(world_.Config())), "ok");
    ASSERT_TRUE(next.AwaitReady()) << next.ErrorText() << Log();
    next.Stop();
    next.Command("settle");
  }
  ASSERT_TRUE(machine_.StartService()) << Log();
  ASSERT_TRUE(machine_.StopService());
  const std::string log = Log();
  const std::string undone =
      "routes: undoing the network changes of an earlier session (6 route(s) added, 0 "
      "displaced, the firewall rule)";
  EXPECT_TRUE(Contains(log, undone)) << log;
  EXPECT_EQ(log.find(undone), log.rfind(undone)) << log;
  EXPECT_FALSE(Contains(log, "recovery: undoing the network changes")) << log;
  std::vector<std::string> residue = machine_.SessionLeftovers();
  std::erase_if(residue, [](const std::string& item) { return item.ends_with(".exe runs"); });
  // The killed session's configuration file went with the next session.
  EXPECT_EQ(residue, std::vector<std::string>{}) << log;
}

// The service process killed during a session: the engine programs go with
// it (on Windows their broken output pipes would not end them), and the
// next start puts back the host and LAN routes the user had exactly.
TEST_F(ServiceSessionTest, AKilledServiceTakesItsEngineProgramsAlongAndTheUsersRoutesComeBack) {
  namespace sim = platform::sim;
  std::uint32_t ethernet = 0;
  for (const sim::Ipv4Route& route : sim::Read<sim::Network>().ipv4Routes) {
    if (route.mask == 0) ethernet = route.ifIndex;
  }
  sim::Transact([&](sim::Transaction& transaction) {
    std::vector<sim::Ipv4Route>& routes = transaction.Get<sim::Network>().ipv4Routes;
    const sim::Ipv4Address gateway = 0xC0A80101;                             // 192.168.1.1
    routes.push_back({0x01010101, 0xFFFFFFFF, gateway, ethernet, 3});        // 1.1.1.1
    routes.push_back({0x7F000003, 0xFFFFFFFF, gateway, ethernet, 7});        // the server
    routes.push_back({0x0A140000, 0xFFFF0000, gateway + 253, ethernet, 5});  // 10.20.0.0/16
    return 0u;
  });
  std::vector<sim::Ipv4Route> before = sim::Read<sim::Network>().ipv4Routes;
  ASSERT_TRUE(machine_.StartService()) << Log();
  std::future<Finished> owner;
  ASSERT_NO_FATAL_FAILURE(StartProtectedSession(&owner));
  const std::vector<std::uint32_t> services = machine_.RunningProcesses(L"tunnel_service.exe");
  ASSERT_EQ(services.size(), 1u);
  ::kill(static_cast<pid_t>(services.front()), SIGKILL);
  auto engineRuns = [&] {
    return !machine_.RunningProcesses(L"xray.exe").empty() ||
           !machine_.RunningProcesses(L"tun2socks.exe").empty();
  };
  for (int i = 0; i < 200 && engineRuns(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(engineRuns()) << ::testing::PrintToString(machine_.SessionLeftovers());
  for (const std::uint32_t client : machine_.RunningProcesses(L"norvane_ipc_client.exe")) {
    ::kill(static_cast<pid_t>(client), SIGKILL);
  }
  owner.get();

  ASSERT_TRUE(machine_.StartService()) << Log();
  EXPECT_FALSE(engineRuns());
  std::vector<sim::Ipv4Route> after = sim::Read<sim::Network>().ipv4Routes;
  const auto order = [](const sim::Ipv4Route& a, const sim::Ipv4Route& b) {
    return std::tie(a.destination, a.mask, a.nextHop, a.metric) <
           std::tie(b.destination, b.mask, b.nextHop, b.metric);
  };
  std::sort(before.begin(), before.end(), order);
  std::sort(after.begin(), after.end(), order);
  EXPECT_EQ(after, before) << Log();
  ASSERT_TRUE(machine_.StopService());
}

struct KillPoint {
  const char* step;
  // The subject of the call the session is killed at: a command line of
  // CreateProcessA or CreateProcessW, or of the call named.
  const char* match;
  // What the machine still holds once the service has started.
  std::vector<std::string> residue;
  // Another call than a process start, and which of its matching calls.
  const char* call = nullptr;
  std::uint32_t nth = 1;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
  *out << point.step;
}

// What stays on purpose: the killed session's temporary configuration,
// which only the session that wrote it deletes. Everything else is put
// back: the routes and the firewall rule its record names, the adapter's
// DNS and metric, the name-resolution policy, the backups and the record,
// the DNS guard's filters. One thing more stays: a session killed between
// the policy's two values leaves the first one set with no backup that says
// it was not, and the recovery, which leaves the values alone without a
// backup (they may be an administrator's), leaves it too.
std::vector<KillPoint> KillPoints() {
  const std::vector<std::string> config = {"temporary configuration file"};
  const std::vector<std::string> halfPolicy = {"registry value DisableSmartNameResolution",
                                               "temporary configuration file"};
  return {
      {"ConfigurationTest", "run -test -config", config},
      {"XrayStart", "xray.exe\" -config", config},
      {"Tun2SocksStart", "tun2socks.exe\" -device", config},
      {"EnableInterface", "admin=ENABLED", config},
      {"SetAddress", "set address", config},
      {"ServerRoute", "route ADD 127.0.0.3", config},
      {"DnsServerRoutes", "route ADD 8.8.8.8", config},
      {"PanelRoute", "route ADD 203.0.113.10", config},
      {"Firewall", "advfirewall firewall add rule", config},
      {"DefaultRoute", "add route 0.0.0.0/0", config},
      {"NeutraliseDns", "static 127.0.0.1 primary", config},
      {"TunnelDns", "name=\"Norvane\" static", config},
      {"Monitor", "api statsquery", config},
      {"MetricRaise", "", config, "SetIpInterfaceEntry"},
      {"PolicySecondValue", "Disable", halfPolicy, "RegSetValueExW", 2},
      {"GuardCommit", "", config, "FwpmTransactionCommit0"},
      {"BackupMove", "dns_restore.v1.new", config, "MoveFileExW"},
  };
}

class ServiceRecoveryTest : public ServiceSessionTest,
                            public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ServiceRecoveryTest, TheServiceStartPutsBackWhatAKilledSessionLeft) {
  const std::vector<const char*> calls =
      GetParam().call != nullptr ? std::vector<const char*>{GetParam().call}
                                 : std::vector<const char*>{"CreateProcessA", "CreateProcessW"};
  ASSERT_NO_FATAL_FAILURE(RunKilledSession(calls, GetParam().match, GetParam().nth));
  std::vector<std::string> before = machine_.SessionLeftovers();
  ASSERT_TRUE(machine_.StartService()) << Log();
  std::vector<std::string> residue = machine_.SessionLeftovers();
  std::erase_if(residue, [](const std::string& item) { return item.ends_with(".exe runs"); });
  std::erase_if(before, [](const std::string& item) { return item.ends_with(".exe runs"); });
  std::string row = std::string(GetParam().step) + ":";
  for (const std::string& item : residue) row += " [" + item + "]";
  std::cout << "recovery matrix | " << row << "\n";
  EXPECT_EQ(residue, GetParam().residue)
      << "before the service: " << ::testing::PrintToString(before) << "\n"
      << Log();
  ASSERT_TRUE(machine_.StopService());
}

INSTANTIATE_TEST_SUITE_P(Steps, ServiceRecoveryTest, ::testing::ValuesIn(KillPoints()),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::string(info.param.step);
                         });

}  // namespace
}  // namespace norvane::test
