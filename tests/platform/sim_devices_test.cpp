// What only the simulated host shows of its devices, registry, network list
// and Wintun: the model behind the calls, a standard user's refusals, fault
// rules reaching the calls' errors, and norvane-sim's views.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/network_list.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/libraries.h"
#include "platform/sim/network.h"
#include "platform/sim/network_profiles.h"
#include "platform/sim/processes.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/wintun.h"
#include "tests/support/test_machine.h"

namespace {

namespace sim = platform::sim;

// The sim library is placed at this path, and LoadLibraryW then loads it from there.
constexpr wchar_t kWintunPath[] = L"C:\\Program Files\\Norvane\\xray\\wintun.dll";
// A machine key that the refusal cases open for reading and try to open for writing.
constexpr wchar_t kProfilesSubkey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

// Runs change inside one sim transaction that always reports success and asserts that it went
// through, so seeding is in place before the test goes on. An ASSERT failing here returns only
// from Change, not from the test.
void Change(const std::function<void(sim::Transaction&)>& change) {
  ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
              change(transaction);
              return sim::kTransactionSucceeded;
            }),
            sim::kTransactionSucceeded);
}

// description is the name plus " description". present decides whether the device lists under
// kDigcfPresent.
sim::Device SeededDevice(const std::string& id, const std::string& name, bool present) {
  sim::Device device;
  device.instanceId = id;
  device.friendlyName = name;
  device.description = name + " description";
  device.present = present;
  return device;
}

// Lists network-class instance ids in the order SetupDi enumerates them. SetupDiEnumDeviceInfo
// fails past the last index, which ends the loop. Ids are converted to UTF-8 to compare with
// narrow literals.
std::vector<std::string> ListedIds(std::uint32_t flags) {
  std::vector<std::string> ids;
  const platform::HDevInfo set =
      platform::SetupDiGetClassDevsW(&platform::kGuidDevclassNet, nullptr, nullptr, flags);
  platform::SpDevinfoData device;
  for (std::uint32_t i = 0; platform::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    wchar_t id[512];
    platform::SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr);
    ids.push_back(sim::Utf8FromWide(id));
  }
  platform::SetupDiDestroyDeviceInfoList(set);
  return ids;
}

// Reads the sim's network document directly and tags each adapter by its connected flag, e.g.
// "Ethernet up".
std::vector<std::string> AdapterNames() {
  std::vector<std::string> names;
  for (const sim::Adapter& adapter : sim::Read<sim::Network>().adapters) {
    names.push_back(adapter.friendlyName + (adapter.connected ? " up" : " down"));
  }
  return names;
}

// The sim's Wintun through LoadLibraryW, as a program uses it.
class Wintun {
 public:
  // The library must be placed before LoadLibraryW can find it. Each export is then looked up by
  // name. Failures are only EXPECTs, so a missing export leaves its pointer null.
  Wintun() {
    EXPECT_TRUE(sim::PlaceSimLibrary(kWintunPath, "wintun"));
    module_ = platform::LoadLibraryW(kWintunPath);
    EXPECT_NE(module_, nullptr);
    create = Resolve<platform::WintunCreateAdapterFunc>(platform::kWintunCreateAdapterName);
    open = Resolve<platform::WintunOpenAdapterFunc>(platform::kWintunOpenAdapterName);
    close = Resolve<platform::WintunCloseAdapterFunc>(platform::kWintunCloseAdapterName);
    start = Resolve<platform::WintunStartSessionFunc>(platform::kWintunStartSessionName);
    end = Resolve<platform::WintunEndSessionFunc>(platform::kWintunEndSessionName);
  }
  // Unloads the library; the function pointers must not be called after this.
  ~Wintun() { platform::FreeLibrary(module_); }

  platform::WintunCreateAdapterFunc* create = nullptr;
  platform::WintunOpenAdapterFunc* open = nullptr;
  platform::WintunCloseAdapterFunc* close = nullptr;
  platform::WintunStartSessionFunc* start = nullptr;
  platform::WintunEndSessionFunc* end = nullptr;

 private:
  // Casts the GetProcAddress result to the export's declared function type.
  template <class Function>
  Function* Resolve(const char* name) {
    return reinterpret_cast<Function*>(platform::GetProcAddress(module_, name));
  }
  platform::Module module_ = nullptr;
};

// The machine's stored documents but for the process table, which every
// process started changes.
std::vector<std::string> MachineWithoutProcesses() {
  // Texts are taken in StoredDocuments' order, so two snapshots compare equal only if that order
  // and every text match.
  std::vector<std::string> texts;
  for (auto& [name, text] : sim::StoredDocuments()) {
    if (name != sim::ProcessTable::kName) texts.push_back(text);
  }
  return texts;
}

// Returns text up to and including the count-th newline, or all of it when there are fewer. Each
// search starts one past the last newline found. For "a\nb\nc" with count 2 it finds newlines at 1
// and 3 and returns "a\nb\n".
std::string FirstLines(const std::string& text, int count) {
  std::size_t end = 0;
  for (int i = 0; i < count && end != std::string::npos; ++i) end = text.find('\n', end + 1);
  return text.substr(0, end == std::string::npos ? end : end + 1);
}

class SimDevicesTest : public ::testing::Test {
 protected:
  // Every test starts as the elevated user. The refusal test switches to the standard user only
  // after seeding.
  void SetUp() override { sim::SetCurrentIdentity(sim::kElevatedUser); }
  norvane::test::TestMachine machine_;
};

// The two seeded devices list before the machine's own Ethernet device. Only the present one lists
// under kDigcfPresent and gets an adapter, the last in the list and connected.
TEST_F(SimDevicesTest, DevicesListPresentOrNotAndGoWithTheirAdapters) {
  Change([](sim::Transaction& transaction) {
    sim::AddDevice(transaction, SeededDevice("ROOT\\NET\\0001", "Old NIC", false));
    sim::AddDevice(transaction, SeededDevice("ROOT\\NET\\0002", "New NIC", true));
  });
  const std::string ethernet = "PCI\\VEN_8086&DEV_15BC&SUBSYS_00008086&REV_10\\3&11583659&0&FE";
  EXPECT_EQ(ListedIds(0),
            (std::vector<std::string>{"ROOT\\NET\\0001", "ROOT\\NET\\0002", ethernet}));
  EXPECT_EQ(ListedIds(platform::kDigcfPresent),
            (std::vector<std::string>{"ROOT\\NET\\0002", ethernet}));
  EXPECT_EQ(AdapterNames().back(), "New NIC up");

  const platform::HDevInfo set = platform::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  platform::SpDevinfoData device;
  // Instance ids match regardless of case: the lower-case id opens the device seeded in upper
  // case.
  ASSERT_TRUE(platform::SetupDiOpenDeviceInfoW(set, L"root\\net\\0002", nullptr, 0, &device));
  std::uint32_t type = 0;
  std::uint32_t required = 0;
  // Eight bytes cannot hold "New NIC" as a wide string with its terminator, so the call fails and
  // still reports the size needed and the REG_SZ type.
  std::uint8_t small[8];
  EXPECT_FALSE(platform::SetupDiGetDeviceRegistryPropertyW(
      set, &device, platform::kSpdrpFriendlyName, &type, small, sizeof small, &required));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
  EXPECT_EQ(required, sizeof(L"New NIC"));
  EXPECT_EQ(type, platform::kRegSz);

  // Removal is set as class install params with global scope and then run through the class
  // installer. The device info still refers to the removed device, so a second removal and a
  // property read both fail with kErrorNoSuchDevinst.
  platform::SpRemovedeviceParams params;
  params.ClassInstallHeader.InstallFunction = platform::kDifRemove;
  params.Scope = platform::kDiRemoveDeviceGlobal;
  ASSERT_TRUE(platform::SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader,
                                                      sizeof params));
  EXPECT_TRUE(platform::SetupDiCallClassInstaller(platform::kDifRemove, set, &device));
  EXPECT_FALSE(platform::SetupDiCallClassInstaller(platform::kDifRemove, set, &device));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoSuchDevinst);
  EXPECT_FALSE(platform::SetupDiGetDeviceRegistryPropertyW(
      set, &device, platform::kSpdrpFriendlyName, &type, small, sizeof small, &required));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoSuchDevinst);
  platform::SetupDiDestroyDeviceInfoList(set);
  // The removed device no longer lists, and its adapter is no longer last in the adapter list.
  EXPECT_EQ(ListedIds(0), (std::vector<std::string>{"ROOT\\NET\\0001", ethernet}));
  EXPECT_NE(AdapterNames().back(), "New NIC up");
}

TEST_F(SimDevicesTest, WintunAdaptersComeAndGoAsWintunDocuments) {
  Wintun wintun;
  const platform::Guid guid = {
      0x3F2A9C51, 0xD47E, 0x4B18, {0x8E, 0x63, 0xA5, 0xC0, 0xB7, 0xD2, 0xE9, 0x14}};
  // The new device's instance id is "SWD\\Wintun\\" followed by the GUID's fields in upper-case
  // hex inside braces, and it lists first. A second create with the same GUID fails with
  // kErrorAlreadyExists even under another name.
  const platform::WintunAdapterHandle created = wintun.create(L"Norvane", L"Norvane WinTUN", &guid);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(ListedIds(0).front(), "SWD\\Wintun\\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}");
  EXPECT_EQ(wintun.create(L"Other", L"Other", &guid), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);

  // A second adapter of the name is numbered, as Wintun names it.
  const platform::WintunAdapterHandle second =
      wintun.create(L"Norvane", L"Norvane WinTUN", nullptr);
  ASSERT_NE(second, nullptr);
  // The new adapters follow the two the machine starts with, in creation order, and start down.
  EXPECT_EQ(AdapterNames(),
            (std::vector<std::string>{"Loopback Pseudo-Interface 1 up", "Ethernet up",
                                      "Norvane down", "Norvane 2 down"}));

  // Opening by name finds only Wintun adapters, so Ethernet is not found, and "norvane" shows the
  // name match ignores case.
  EXPECT_EQ(wintun.open(L"Ethernet"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  const platform::WintunAdapterHandle opened = wintun.open(L"norvane");
  ASSERT_NE(opened, nullptr);
  // A capacity of 1000 is refused with kErrorInvalidParameter while 0x400000 is accepted. The
  // running session shows the adapter up, and ending it shows it down again.
  EXPECT_EQ(wintun.start(opened, 1000), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  const platform::WintunSessionHandle session = wintun.start(opened, 0x400000);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(AdapterNames()[2], "Norvane up");
  wintun.end(session);
  EXPECT_EQ(AdapterNames()[2], "Norvane down");

  // Closing an opened handle keeps the adapter, closing the creating one
  // removes it.
  wintun.close(opened);
  // Closing the opened handle leaves all four adapters. Closing both creating handles leaves only
  // the machine's two, and only the Ethernet device still lists.
  EXPECT_EQ(AdapterNames().size(), 4u);
  wintun.close(created);
  wintun.close(second);
  EXPECT_EQ(AdapterNames().size(), 2u);
  EXPECT_EQ(ListedIds(0).size(), 1u);
}

TEST_F(SimDevicesTest, AStandardUserIsRefusedWhatNeedsAdministratorRights) {
  Wintun wintun;
  // Seeding runs as the elevated user set in SetUp. The switch to the standard user and the
  // snapshot come after it, so the snapshot holds the seeded state.
  Change([](sim::Transaction& transaction) {
    sim::AddDevice(transaction, SeededDevice("ROOT\\NET\\0001", "Old NIC", false));
    sim::AddNetworkProfile(transaction.Get<sim::Registry>(), L"Norvane");
    sim::AddDevice(transaction, SeededDevice("SWD\\Wintun\\{11111111-1111-1111-1111-111111111111}",
                                             "Norvane", true));
  });
  sim::SetCurrentIdentity(sim::kStandardUser);
  const std::vector<std::string> before = MachineWithoutProcesses();

  struct Case {
    const char* what;
    std::function<std::uint32_t()> call;
    std::uint32_t refusal;
  };
  // key is shared by the registry cases. Each case returns a Win32 error code, or for the network
  // list an HRESULT cast to unsigned, so all fit one table.
  platform::Hkey key = nullptr;
  const Case cases[] = {
      {"RegCreateKeyExW of a new key",
       [&] {
         return platform::RegCreateKeyExW(platform::kHkeyLocalMachine, L"SOFTWARE\\Norvane", 0,
                                          platform::kKeyRead, &key, nullptr);
       },
       platform::kErrorAccessDenied},
      {"RegOpenKeyExW for writing",
       [&] {
         return platform::RegOpenKeyExW(platform::kHkeyLocalMachine, kProfilesSubkey, 0,
                                        platform::kKeySetValue, &key);
       },
       platform::kErrorAccessDenied},
      {"RegSetValueExW on HKLM",
       [&] {
         const std::uint8_t data[4] = {};
         return platform::RegSetValueExW(platform::kHkeyLocalMachine, L"x", platform::kRegDword,
                                         data, 4);
       },
       platform::kErrorAccessDenied},
      {"RegSetValueExW on a key opened for reading",
       [&] {
         // The key is opened for reading only, so the refusal must come from RegSetValueExW.
         platform::RegOpenKeyExW(platform::kHkeyLocalMachine, kProfilesSubkey, 0,
                                 platform::kKeyRead, &key);
         const std::uint8_t data[4] = {};
         const platform::LStatus status =
             platform::RegSetValueExW(key, L"x", platform::kRegDword, data, 4);
         platform::RegCloseKey(key);
         return status;
       },
       platform::kErrorAccessDenied},
      {"SetupDiCallClassInstaller",
       [] {
         const platform::HDevInfo set = platform::SetupDiCreateDeviceInfoList(nullptr, nullptr);
         platform::SpDevinfoData device;
         platform::SetupDiOpenDeviceInfoW(set, L"ROOT\\NET\\0001", nullptr, 0, &device);
         const bool removed =
             platform::SetupDiCallClassInstaller(platform::kDifRemove, set, &device);
         // A successful removal returns 0, which can never equal the expected refusal.
         const std::uint32_t error = removed ? 0 : platform::GetLastError();
         platform::SetupDiDestroyDeviceInfoList(set);
         return error;
       },
       platform::kErrorAccessDenied},
      {"WintunCreateAdapter",
       [&] {
         return wintun.create(L"Norvane", L"Norvane WinTUN", nullptr) != nullptr
                    ? 0
                    : platform::GetLastError();
       },
       platform::kErrorAccessDenied},
      {"WintunOpenAdapter",
       [&] { return wintun.open(L"Norvane") != nullptr ? 0 : platform::GetLastError(); },
       platform::kErrorAccessDenied},
      {"INetwork_SetName",
       [] {
         // COM is set up and torn down within the case, and the first network enumerated is the
         // one renamed.
         platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded);
         platform::NetworkListManagerHandle manager = nullptr;
         platform::CoCreateNetworkListManager(platform::kClsctxAll, &manager);
         platform::EnumNetworksHandle networks = nullptr;
         platform::INetworkListManager_GetNetworks(manager, platform::kNlmEnumNetworkAll,
                                                   &networks);
         platform::NetworkHandle network = nullptr;
         platform::IEnumNetworks_Next(networks, 1, &network, nullptr);
         platform::Bstr name = platform::SysAllocString(L"Norvane Network");
         const platform::HResult result = platform::INetwork_SetName(network, name);
         platform::SysFreeString(name);
         platform::INetwork_Release(network);
         platform::IEnumNetworks_Release(networks);
         platform::INetworkListManager_Release(manager);
         platform::CoUninitialize();
         return static_cast<std::uint32_t>(result);
       },
       static_cast<std::uint32_t>(platform::kEAccessDenied)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.refusal) << c.what;
  // After every refusal, the machine's documents other than the process table must be unchanged.
  EXPECT_EQ(MachineWithoutProcesses(), before);
}

TEST_F(SimDevicesTest, FaultRulesReachTheRegistryCallsErrors) {
  // For each registry call, a fault rule naming that call is added, and the call must then return
  // the rule's error instead of its usual result.
  struct Case {
    const char* call;
    std::function<platform::LStatus()> run;
  };
  platform::Hkey key = nullptr;
  std::uint32_t size = 0;
  const Case cases[] = {
      {"RegOpenKeyExW",
       [&] {
         return platform::RegOpenKeyExW(platform::kHkeyLocalMachine, L"SOFTWARE", 0,
                                        platform::kKeyRead, &key);
       }},
      {"RegCreateKeyExW",
       [&] {
         return platform::RegCreateKeyExW(platform::kHkeyLocalMachine, L"SOFTWARE\\Norvane", 0,
                                          platform::kKeyAllAccess, &key, nullptr);
       }},
      {"RegQueryValueExW",
       [&] {
         return platform::RegQueryValueExW(platform::kHkeyLocalMachine, L"x", nullptr, nullptr,
                                           &size);
       }},
      {"RegEnumKeyExW",
       [&] {
         wchar_t name[16];
         std::uint32_t length = 16;
         return platform::RegEnumKeyExW(platform::kHkeyLocalMachine, 0, name, &length);
       }},
  };
  for (const Case& c : cases) {
    sim::FaultRule rule;
    rule.call = c.call;
    // The same error value is set for every call, and each case's returned status is compared with
    // it.
    rule.error = 1450;
    sim::AddFaultRule(rule);
    EXPECT_EQ(c.run(), 1450u) << c.call;
  }
}

TEST_F(SimDevicesTest, TheRegistryDocumentKeepsEveryValueAsItWasSet) {
  // The values are malformed or unusual for their types: a REG_SZ without a terminator, a
  // three-byte DWORD, an empty value name, and text with non-ASCII, a percent marker and a
  // newline. Each must survive EncodeBody then DecodeBody unchanged.
  sim::Registry registry;
  sim::RegistryKeyEntry& key = registry.Create(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd Key");
  key.SetValue(sim::StringValue(L"Text with space", L"Caf\u00e9 %1\n"));
  key.SetValue(sim::DwordValue(L"", 0xFFFFFFFF));
  const wchar_t unterminated[] = {L'a', L'b'};
  key.SetValue({L"Unterminated",
                platform::kRegSz,
                {reinterpret_cast<const std::uint8_t*>(unterminated),
                 reinterpret_cast<const std::uint8_t*>(unterminated) + sizeof unterminated}});
  key.SetValue({L"Short dword", platform::kRegDword, {1, 2, 3}});
  key.SetValue({L"Blob", platform::kRegBinary, {0, 0xFF, 0x25}});
  sim::Registry decoded;
  std::string error;
  ASSERT_TRUE(decoded.DecodeBody(registry.EncodeBody(), &error)) << error;
  EXPECT_EQ(decoded, registry);
  // Subkey lookup ignores the path's letter case but returns the name as it was stored.
  EXPECT_EQ(registry.SubkeyNames(L"hkey_local_machine\\software"),
            std::vector<std::wstring>{L"Odd Key"});
}

// Runs the tool at NORVANE_SIM_TOOL through the shell, with stderr merged into stdout, and returns
// everything it printed. If popen fails the pipe is null and the result is empty. Arguments are
// pasted into a shell command, so callers single-quote paths to keep their backslashes and spaces.
std::string RunTool(const std::string& arguments) {
  std::string output;
  const std::string command = std::string(NORVANE_SIM_TOOL) + " " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

TEST_F(SimDevicesTest, NorvaneSimSeedsAndShowsDevicesProfilesAndValues) {
  RunTool(
      "device add 'SWD\\Wintun\\{22222222-2222-2222-2222-222222222222}' --name 'Norvane 2'"
      " --desc 'Norvane WinTUN'");
  RunTool("device add 'ROOT\\NET\\0007' --name tun2socks --desc tun2socks --absent");
  // A present Wintun device shows its adapter's name and state. The absent device has no adapter
  // part.
  EXPECT_EQ(FirstLines(RunTool("devices"), 2),
            "SWD\\Wintun\\{22222222-2222-2222-2222-222222222222}  present  \"Norvane 2\""
            "  \"Norvane WinTUN\"  adapter \"Norvane 2\" down\n"
            "ROOT\\NET\\0007  absent  \"tun2socks\"  \"tun2socks\"\n");
  RunTool(
      "registry set 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient'"
      " DisableSmartNameResolution REG_DWORD 1");
  // Listing a key prints it and then each subkey, each followed by its values and a blank line,
  // with DWORDs in hex.
  EXPECT_EQ(RunTool("registry 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT'"),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\n"
            "    DisableSmartNameResolution    REG_DWORD    0x1\n\n");
  // profile add prints the new profile's subkey and a newline. profiles lists that subkey with the
  // quoted name, so the newline is cut before comparing.
  const std::string subkey = RunTool("profile add 'Norvane 4'");
  EXPECT_EQ(RunTool("profiles"), subkey.substr(0, subkey.size() - 1) + "  \"Norvane 4\"\n");
}

}  // namespace
