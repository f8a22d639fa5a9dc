/*
 * Checks which devices count as orphaned tunnel adapters and how WintunHolder::PurgeOrphanAdapters
 * removes them. The rule cases call IsOrphanWintunAdapter directly with a name, description and
 * instance id. On the simulated machine, SeedLeftovers lays out seven devices, and each purge test
 * compares the device ids, adapter list, returned count and log. One fault per SetupAPI step shows
 * which failures stop the purge and which only skip a device.
 */
#include "engine/adapter/orphan_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/adapter/wintun_holder.h"

#ifndef _WIN32
#include "platform/sim/faults.h"
#include "tests/engine/adapter/adapter_machine.h"
#include "tests/support/tunnel_log_lines.h"
#endif

using namespace norvane;

namespace {

constexpr wchar_t kPersistentId[] = L"SWD\\Wintun\\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}";
constexpr wchar_t kOtherWintunId[] = L"SWD\\Wintun\\{11111111-2222-3333-4444-555555555555}";

TEST(OrphanAdapterTest, TheRulesSpareThePersistentAdapterAndOtherVendors) {
  struct Case {
    const wchar_t* name;
    const wchar_t* description;
    const wchar_t* instanceId;
    bool orphan;
  };
  const Case cases[] = {
      // Numbered tunnel adapters go, whatever their driver.
      {L"Norvane 2", L"Some NIC", L"ROOT\\NET\\0001", true},
      {L"Norvane 2", nullptr, nullptr, true},
      {L"Norvane 2", L"", kOtherWintunId, true},
      // "Norvane" goes only as a Wintun device without the fixed GUID.
      {L"Norvane", L"Norvane WinTUN", kOtherWintunId, true},
      {L"Norvane", L"Norvane WinTUN", kPersistentId, false},
      {L"Norvane", L"", L"swd\\wintun\\{3f2a9c51-d47e-4b18-8e63-a5c0b7d2e914}", false},
      {L"Norvane", L"Intel NIC", L"PCI\\VEN_8086&DEV_15BC\\3&1", false},
      // tun2socks, in the name or the description, on Wintun devices only.
      {L"Wintun", L"TUN2SOCKS Tunnel", kOtherWintunId, true},
      {L"my tun2socks", L"", L"SWD\\WINTUN\\{X}", true},
      {L"tun2socks", L"tun2socks", L"ROOT\\NET\\0002", false},
      // Another vendor's devices stay in any case.
      {L"Norvane 3", L"", L"SWD\\Wintun\\expressvpn-{A}", false},
      {L"tun2socks", L"", L"ROOT\\EXPRESSVPN\\0000", false},
      {L"Norvane Network", L"", kOtherWintunId, false},
      {nullptr, nullptr, nullptr, false},
  };
  // The instance-id test ignores case: the lower-case persistent id is still spared, and
  // "SWD\WINTUN\{X}" still counts as a Wintun device. All-null input reads as no orphan.
  for (const Case& c : cases) {
    EXPECT_EQ(IsOrphanWintunAdapter(c.name, c.description, c.instanceId), c.orphan)
        << (c.name == nullptr ? L"null" : c.name) << " / "
        << (c.instanceId == nullptr ? L"null" : c.instanceId);
  }
}

#ifndef _WIN32
using norvane::test::AdapterMachine;
using norvane::test::TunnelLogLines;
using norvane::test::WintunDevice;

// A machine with every kind of device the purge meets: three orphans and
// four devices that stay.
void SeedLeftovers(const AdapterMachine& machine) {
  // This orphan is no longer present. It still counts toward the purge but has no adapter to take
  // along.
  platform::sim::Device absent = WintunDevice("ROOT\\NET\\0001", "Norvane 2", "Old NIC");
  absent.present = false;
  machine.AddDevice(absent);
  // The persistent id in lower case is spared like the upper-case one.
  machine.AddDevice(WintunDevice("SWD\\Wintun\\{3f2a9c51-d47e-4b18-8e63-a5c0b7d2e914}", "Norvane"));
  machine.AddDevice(WintunDevice("SWD\\Wintun\\{22222222-2222-2222-2222-222222222222}", "Norvane"));
  // Not a Wintun device, so "Norvane" alone is spared.
  machine.AddDevice(WintunDevice("ROOT\\NET\\0002", "Norvane", "Loopback NIC"));
  machine.AddDevice(WintunDevice("SWD\\Wintun\\{33333333-3333-3333-3333-333333333333}", "Tunnel",
                                 "TUN2SOCKS Tunnel"));
  // tun2socks on a device that isn't Wintun stays, like the other vendor's numbered adapter below.
  machine.AddDevice(WintunDevice("ROOT\\NET\\0003", "tun2socks", "tun2socks"));
  machine.AddDevice(
      WintunDevice("SWD\\Wintun\\ExpressVPN-{44444444-4444-4444-4444-444444444444}", "Norvane 3"));
}

// Listed in the order SeedLeftovers adds them, which is also the order the purge logs them in.
const std::vector<std::string> kOrphans = {
    "ROOT\\NET\\0001",
    "SWD\\Wintun\\{22222222-2222-2222-2222-222222222222}",
    "SWD\\Wintun\\{33333333-3333-3333-3333-333333333333}",
};

// Builds one log line per id; for example, prefix "DIF_REMOVE failed for " and suffix " err=5"
// give "@ WintunHolder: DIF_REMOVE failed for <id> err=5\r\n".
std::string Lines(const std::string& prefix, const std::vector<std::string>& ids,
                  const std::string& suffix = "") {
  std::string lines;
  for (const std::string& id : ids) lines += "@ WintunHolder: " + prefix + id + suffix + "\r\n";
  return lines;
}

TEST(OrphanAdapterTest, PurgeRemovesTheOrphansWithTheirAdapters) {
  AdapterMachine machine;
  SeedLeftovers(machine);
  const std::vector<std::string> before = machine.DeviceIds();
  std::vector<std::string> adaptersLeft = machine.Adapters();
  // The two present orphans take their adapters along.
  for (const std::string gone : {"Norvane down", "Tunnel down"}) {
    // Three adapters read "Norvane down", so erasing the first match leaves the same list as
    // erasing the orphan's own entry. The absent orphan has no adapter to erase.
    adaptersLeft.erase(std::find(adaptersLeft.begin(), adaptersLeft.end(), gone));
  }

  // The count of three includes the absent device.
  EXPECT_EQ(WintunHolder::Instance().PurgeOrphanAdapters(), 3);

  std::vector<std::string> left;
  // The survivors keep the order DeviceIds gave before the purge.
  for (const std::string& id : before) {
    if (std::find(kOrphans.begin(), kOrphans.end(), id) == kOrphans.end()) left.push_back(id);
  }
  EXPECT_EQ(machine.DeviceIds(), left);
  EXPECT_EQ(machine.Adapters(), adaptersLeft);
  EXPECT_EQ(TunnelLogLines(machine), Lines("removed orphan adapter ", kOrphans) +
                                         "@ WintunHolder: purged 3 orphan Wintun adapter(s)\r\n");
}

TEST(OrphanAdapterTest, NothingToPurgeLeavesNoLine) {
  AdapterMachine machine;
  // With nothing removed the count is 0 and no summary line is written.
  EXPECT_EQ(WintunHolder::Instance().PurgeOrphanAdapters(), 0);
  EXPECT_EQ(TunnelLogLines(machine), "");
}

TEST(OrphanAdapterTest, AStandardUserCannotRemoveDevices) {
  AdapterMachine machine(platform::sim::kStandardUser);
  SeedLeftovers(machine);
  const std::vector<std::string> before = machine.DeviceIds();
  EXPECT_EQ(WintunHolder::Instance().PurgeOrphanAdapters(), 0);
  EXPECT_EQ(machine.DeviceIds(), before);
  // Each removal fails on its own and is logged with its error. No orphan is counted, and no
  // summary line follows.
  EXPECT_EQ(TunnelLogLines(machine), Lines("DIF_REMOVE failed for ", kOrphans, " err=5"));
}

TEST(OrphanAdapterTest, FailuresOfEachStepAreLoggedAndSwallowed) {
  // The second orphan, a Wintun "Norvane" device without the persistent GUID, is each case's only
  // orphan.
  const std::string id = kOrphans[1];
  struct Case {
    const char* call;
    std::uint32_t error;
    int removed;
    std::string log;
  };
  // A failed enumeration is logged and ends the purge. A failed device-list creation or device
  // opening skips the device without a line. A failed parameter set or remove call is logged and
  // counts nothing.
  const Case cases[] = {
      {"SetupDiGetClassDevsW", 8, 0, "@ WintunHolder: SetupDiGetClassDevs failed err=8\r\n"},
      {"SetupDiCreateDeviceInfoList", 8, 0, ""},
      {"SetupDiOpenDeviceInfoW", 0xE000020B, 0, ""},
      {"SetupDiSetClassInstallParamsW", 87, 0,
       "@ WintunHolder: SetClassInstallParams failed for " + id + " err=87\r\n"},
      {"SetupDiCallClassInstaller", 31, 0,
       "@ WintunHolder: DIF_REMOVE failed for " + id + " err=31\r\n"},
      // The device went between the enumeration and its removal.
      {"SetupDiCallClassInstaller", 0xE000020B, 1,
       "@ WintunHolder: removed orphan adapter " + id + "\r\n" +
           "@ WintunHolder: purged 1 orphan Wintun adapter(s)\r\n"},
  };
  for (const Case& c : cases) {
    AdapterMachine machine;
    machine.AddDevice(WintunDevice(id, "Norvane"));
    platform::sim::FaultRule rule;
    rule.call = c.call;
    rule.error = c.error;
    platform::sim::AddFaultRule(rule);
    EXPECT_EQ(WintunHolder::Instance().PurgeOrphanAdapters(), c.removed) << c.call;
    EXPECT_EQ(TunnelLogLines(machine), c.log) << c.call;
  }
}
#endif

}  // namespace
