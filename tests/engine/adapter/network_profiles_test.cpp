/*
 * Checks that tunnel network profiles are renamed to "Norvane Network" through the network list,
 * through the registry, and through WintunHolder::RenameNetworkProfiles. The cases show
 * RenameNetworkProfiles using the network list and falling back to the registry when a COM step
 * fails. Each case seeds the same four profiles on a fresh AdapterMachine, then compares the
 * sorted profile names and the log.
 */
#include "engine/adapter/network_profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/wintun_holder.h"
#include "platform/network_list.h"
#include "platform/sim/faults.h"
#include "tests/engine/adapter/adapter_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace {

using norvane::test::AdapterMachine;
using norvane::test::TunnelLogLines;

constexpr char kListRenamed[] = "@ WintunHolder: renamed network profile to Norvane Network\r\n";
constexpr char kRegistryRenamed[] =
    "@ WintunHolder: registry ProfileName set to Norvane Network\r\n";

void SeedProfiles(const AdapterMachine& machine) {
  for (const wchar_t* name : {L"Norvane", L"Norvane 4", L"Norvane Network", L"Norvane Home"}) {
    machine.AddProfile(name);
  }
}

const std::vector<std::string> kSeeded = {"Norvane", "Norvane 4", "Norvane Home",
                                          "Norvane Network"};
// Worked from the seed: "Norvane" and "Norvane 4" become "Norvane Network", and "Norvane Home" is
// no tunnel name and stays. The sorted result therefore holds three "Norvane Network" entries, and
// the log holds two rename lines.
const std::vector<std::string> kRenamed = {"Norvane Home", "Norvane Network", "Norvane Network",
                                           "Norvane Network"};

TEST(NetworkProfilesTest, TunnelProfilesGetTheNewNameThroughEitherHalf) {
  struct Case {
    const char* what;
    void (*rename)();
    std::string log;
  };
  const Case cases[] = {
      {"both halves", [] { WintunHolder::Instance().RenameNetworkProfiles(); },
       std::string(kListRenamed) + kListRenamed},
      {"network list",
       [] {
         // The network-list half alone runs inside a multithreaded COM apartment that the case
         // opens and closes around it.
         platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded);
         RenameProfilesViaNetworkList();
         platform::CoUninitialize();
       },
       std::string(kListRenamed) + kListRenamed},
      {"registry", &RenameProfilesViaRegistry, std::string(kRegistryRenamed) + kRegistryRenamed},
  };
  for (const Case& c : cases) {
    AdapterMachine machine;
    SeedProfiles(machine);
    c.rename();
    EXPECT_EQ(machine.ProfileNames(), kRenamed) << c.what;
    EXPECT_EQ(TunnelLogLines(machine), c.log) << c.what;
  }
}

// Whichever of the three COM steps fails, the profiles still end renamed and the log holds only
// registry lines, one per renamed profile.
TEST(NetworkProfilesTest, TheRegistryHalfRenamesWhatTheNetworkListCouldNot) {
  for (const char* call :
       {"CoCreateNetworkListManager", "INetworkListManager_GetNetworks", "INetwork_SetName"}) {
    AdapterMachine machine;
    SeedProfiles(machine);
    platform::sim::FaultRule rule;
    rule.call = call;
    rule.error = 0x80004005;
    rule.times = 0;
    platform::sim::AddFaultRule(rule);
    WintunHolder::Instance().RenameNetworkProfiles();
    EXPECT_EQ(machine.ProfileNames(), kRenamed) << call;
    EXPECT_EQ(TunnelLogLines(machine), std::string(kRegistryRenamed) + kRegistryRenamed) << call;
  }
}

TEST(NetworkProfilesTest, AStandardUserRenamesNothingAndLogsNothing) {
  AdapterMachine machine(platform::sim::kStandardUser);
  SeedProfiles(machine);
  // Without elevation neither half changes a profile or writes a line.
  WintunHolder::Instance().RenameNetworkProfiles();
  EXPECT_EQ(machine.ProfileNames(), kSeeded);
  EXPECT_EQ(TunnelLogLines(machine), "");
}

TEST(NetworkProfilesTest, RunsInTheApartmentTheThreadAlreadyHas) {
  AdapterMachine machine;
  SeedProfiles(machine);
  std::thread([] {
    // The thread enters a single-threaded apartment first, and the rename has to work inside it as
    // it is.
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded),
              platform::kSOk);
    WintunHolder::Instance().RenameNetworkProfiles();
    // The rename left the thread's own initialisation in place: one more
    // initialisation of its model is the second one.
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded),
              platform::kSFalse);
    // Both successful CoInitializeEx calls, the first and the one that returned S_FALSE, need
    // their own CoUninitialize.
    platform::CoUninitialize();
    platform::CoUninitialize();
  }).join();
  EXPECT_EQ(machine.ProfileNames(), kRenamed);
}

}  // namespace
