// The registry, SetupAPI, COM with the network list manager and library
// loading as Windows (and Wine) and the simulated host answer them alike.
// Registry writes go to a key of the test's own under HKLM\SOFTWARE, which
// needs an elevated process on Windows, and are deleted again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/network_list.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "tests/support/test_machine.h"

#ifndef _WIN32
#include "platform/sim/identity.h"
#include "platform/sim/libraries.h"
#endif

namespace {

using norvane::test::TestMachine;

// Besides success, this result is accepted from INetwork_GetName, for the reason given in the
// comment at that call.
constexpr platform::HResult kENotImpl = static_cast<platform::HResult>(0x80004001);

// SetUp runs as an elevated user in the simulated host and creates a fresh key under
// HKLM\SOFTWARE. TearDown deletes that key after deleting the subkeys that one test adds.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
#endif
    // A random number in the name keeps concurrent or earlier runs from sharing a key.
    path_ = L"SOFTWARE\\NorvaneTest" + std::to_wstring(std::random_device()());
    std::uint32_t disposition = 0;
    ASSERT_EQ(platform::RegCreateKeyExW(platform::kHkeyLocalMachine, path_.c_str(),
                                        platform::kRegOptionNonVolatile, platform::kKeyAllAccess,
                                        &key_, &disposition),
              platform::kErrorSuccess);
    // The key must be newly created, not an existing one that was opened.
    EXPECT_EQ(disposition, platform::kRegCreatedNewKey);
  }

  void TearDown() override {
    // The subkeys go first because a key that still has subkeys cannot be deleted, as the subkey
    // test shows. The results are ignored, since most tests create none.
    for (const wchar_t* subkey : {L"b", L"A", L"c"}) platform::RegDeleteKeyW(key_, subkey);
    platform::RegCloseKey(key_);
    EXPECT_EQ(platform::RegDeleteKeyW(platform::kHkeyLocalMachine, path_.c_str()),
              platform::kErrorSuccess);
  }

  TestMachine machine_;
  std::wstring path_;
  platform::Hkey key_ = nullptr;
};

// Reads the data as a wide string ending at its first terminator. Data stored with sizeof text
// includes that terminator.
std::wstring TextOf(const std::vector<std::uint8_t>& data) {
  return std::wstring(reinterpret_cast<const wchar_t*>(data.data()));
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndTheBufferProtocol) {
  const wchar_t text[] = L"Norvane 2";
  const std::uint32_t one = 1;
  // sizeof text counts the terminating character, so the stored value is ten wide characters long.
  ASSERT_EQ(platform::RegSetValueExW(key_, L"Title", platform::kRegSz,
                                     reinterpret_cast<const std::uint8_t*>(text), sizeof text),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::RegSetValueExW(key_, L"Enabled", platform::kRegDword,
                                     reinterpret_cast<const std::uint8_t*>(&one), sizeof one),
            platform::kErrorSuccess);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // Value names match without regard to case, so "title" finds "Title". A null buffer asks only
  // for the type and the size.
  EXPECT_EQ(platform::RegQueryValueExW(key_, L"title", &type, nullptr, &size),
            platform::kErrorSuccess);
  EXPECT_EQ(type, platform::kRegSz);
  EXPECT_EQ(size, sizeof text);
  std::vector<std::uint8_t> data(4);
  // A 4-byte buffer is too small. The call gives kErrorMoreData and sets size to the full length,
  // and the next call with that size succeeds.
  size = 4;
  EXPECT_EQ(platform::RegQueryValueExW(key_, L"Title", &type, data.data(), &size),
            platform::kErrorMoreData);
  EXPECT_EQ(size, sizeof text);
  // Filling with 0xFF shows that the terminator comes from the stored data.
  data.assign(size, 0xFF);
  EXPECT_EQ(platform::RegQueryValueExW(key_, L"Title", &type, data.data(), &size),
            platform::kErrorSuccess);
  EXPECT_EQ(TextOf(data), text);

  std::uint32_t number = 0;
  size = sizeof number;
  EXPECT_EQ(platform::RegQueryValueExW(key_, L"Enabled", &type,
                                       reinterpret_cast<std::uint8_t*>(&number), &size),
            platform::kErrorSuccess);
  EXPECT_EQ(type, platform::kRegDword);
  EXPECT_EQ(number, 1u);

  EXPECT_EQ(platform::RegDeleteValueW(key_, L"Enabled"), platform::kErrorSuccess);
  // Deleting the same value a second time reports it as not found.
  EXPECT_EQ(platform::RegDeleteValueW(key_, L"Enabled"), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::RegQueryValueExW(key_, L"Enabled", &type, nullptr, &size),
            platform::kErrorFileNotFound);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedUntilNoMoreItems) {
  for (const wchar_t* name : {L"b", L"A", L"c"}) {
    platform::Hkey subkey = nullptr;
    ASSERT_EQ(platform::RegCreateKeyExW(key_, name, platform::kRegOptionNonVolatile,
                                        platform::kKeyRead, &subkey, nullptr),
              platform::kErrorSuccess);
    platform::RegCloseKey(subkey);
  }
  std::vector<std::wstring> names;
  // Indexes run from 0 until kErrorNoMoreItems. Names come back sorted without regard to case (A,
  // b, c) rather than in creation order, and length excludes the terminator.
  for (std::uint32_t index = 0;; ++index) {
    wchar_t name[256];
    std::uint32_t length = 256;
    const platform::LStatus status = platform::RegEnumKeyExW(key_, index, name, &length);
    if (status == platform::kErrorNoMoreItems) break;
    ASSERT_EQ(status, platform::kErrorSuccess);
    EXPECT_EQ(length, std::wcslen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"b", L"c"}));

  wchar_t tiny[1];
  std::uint32_t length = 1;
  // A one-character buffer cannot hold even "A" with its terminator.
  EXPECT_EQ(platform::RegEnumKeyExW(key_, 0, tiny, &length), platform::kErrorMoreData);

  platform::Hkey opened = nullptr;
  EXPECT_EQ(platform::RegOpenKeyExW(key_, L"missing", 0, platform::kKeyRead, &opened),
            platform::kErrorFileNotFound);
  EXPECT_EQ(platform::RegOpenKeyExW(key_, L"A", 0, platform::kKeyRead, &opened),
            platform::kErrorSuccess);
  platform::RegCloseKey(opened);
  // The test key still has subkeys, so deleting it is refused; TearDown removes them first.
  EXPECT_EQ(platform::RegDeleteKeyW(platform::kHkeyLocalMachine, path_.c_str()),
            platform::kErrorAccessDenied);
}

TEST(SetupApiTest, NetworkDevicesEnumerateToTheEnd) {
  TestMachine machine;
  const platform::HDevInfo set =
      platform::SetupDiGetClassDevsW(&platform::kGuidDevclassNet, nullptr, nullptr, 0);
  ASSERT_NE(set, platform::kInvalidDevInfo) << platform::GetLastError();
  platform::SpDevinfoData device;
  std::uint32_t index = 0;
  // Enumeration ends when the call fails with kErrorNoMoreItems. The machine may have any number
  // of network devices, none included.
  for (; platform::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    EXPECT_EQ(device.ClassGuid, platform::kGuidDevclassNet);
    std::uint32_t required = 0;
    wchar_t tiny[1];
    // A one-character buffer fails with kErrorInsufficientBuffer and sets required, which includes
    // the terminator, as the length check shows.
    EXPECT_FALSE(platform::SetupDiGetDeviceInstanceIdW(set, &device, tiny, 1, &required));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
    std::vector<wchar_t> id(required);
    EXPECT_TRUE(platform::SetupDiGetDeviceInstanceIdW(set, &device, id.data(), required, nullptr));
    EXPECT_EQ(std::wcslen(id.data()) + 1, required);
  }
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreItems) << index << " devices";
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));

  // An empty list enumerates nothing, and opening an unknown instance id fails with
  // kErrorNoSuchDevinst.
  const platform::HDevInfo empty = platform::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  ASSERT_NE(empty, platform::kInvalidDevInfo);
  EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(empty, 0, &device));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreItems);
  EXPECT_FALSE(
      platform::SetupDiOpenDeviceInfoW(empty, L"ROOT\\NORVANE_NO_SUCH\\0000", nullptr, 0, &device));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoSuchDevinst);
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(empty));
}

TEST(NetworkListTest, ApartmentsCountAsComCountsThem) {
  // A fresh thread starts with no COM apartment, so creating the manager fails. A second init in
  // the same mode gives kSFalse but still has to be balanced, and a different mode is refused. Two
  // CoUninitialize calls therefore match the two accepted inits.
  std::thread([] {
    platform::NetworkListManagerHandle manager = nullptr;
    EXPECT_EQ(platform::CoCreateNetworkListManager(platform::kClsctxAll, &manager),
              platform::kCoENotInitialized);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded), platform::kSOk);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded), platform::kSFalse);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded),
              platform::kRpcEChangedMode);
    platform::CoUninitialize();
    platform::CoUninitialize();
  }).join();
}

TEST(NetworkListTest, NetworksListWithTheirNames) {
  TestMachine machine;
  // Runs on its own thread so the COM state it sets up and tears down never touches the test
  // thread.
  std::thread([] {
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded), platform::kSOk);
    platform::NetworkListManagerHandle manager = nullptr;
    ASSERT_EQ(platform::CoCreateNetworkListManager(platform::kClsctxAll, &manager), platform::kSOk);
    platform::EnumNetworksHandle networks = nullptr;
    ASSERT_EQ(
        platform::INetworkListManager_GetNetworks(manager, platform::kNlmEnumNetworkAll, &networks),
        platform::kSOk);
    platform::NetworkHandle network = nullptr;
    // Takes networks one at a time until Next returns anything but kSOk. Each network's name
    // string and the network itself are released.
    while (platform::IEnumNetworks_Next(networks, 1, &network, nullptr) == platform::kSOk) {
      platform::Bstr name = nullptr;
      const platform::HResult result = platform::INetwork_GetName(network, &name);
      // Wine lists networks but does not implement their names.
      EXPECT_TRUE(platform::Succeeded(result) || result == kENotImpl) << result;
      platform::SysFreeString(name);
      platform::INetwork_Release(network);
    }
    platform::IEnumNetworks_Release(networks);
    platform::INetworkListManager_Release(manager);
    platform::CoUninitialize();
  }).join();
}

TEST(LibraryTest, LoadFailuresTellAMissingFileFromOneThatIsNoLibrary) {
  TestMachine machine;
  const std::wstring missing = L"C:\\ProgramData\\NorvaneLibraryTest\\missing.dll";
  const std::wstring text = L"C:\\ProgramData\\NorvaneLibraryTest\\text.dll";
  machine.WriteFile(text, "not a library\n");
  // A file that does not exist fails with kErrorModNotFound.
  EXPECT_EQ(platform::LoadLibraryW(missing.c_str()), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);
  EXPECT_EQ(platform::LoadLibraryW(text.c_str()), nullptr);
  // A file that exists but is no library fails with kErrorBadExeFormat instead.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBadExeFormat);
  machine.Remove(L"C:\\ProgramData\\NorvaneLibraryTest");
}

TEST(LibraryTest, ALoadedLibraryGivesItsExports) {
  TestMachine machine;
#ifdef _WIN32
  const wchar_t* library = L"kernel32.dll";
  const char* exported = "GetTickCount";
#else
  // Off Windows, a simulated wintun library is placed at this path first.
  const wchar_t* library = L"C:\\ProgramData\\NorvaneLibraryTest\\wintun.dll";
  ASSERT_TRUE(platform::sim::PlaceSimLibrary(library, "wintun"));
  const char* exported = "WintunOpenAdapter";
#endif
  const platform::Module module = platform::LoadLibraryW(library);
  ASSERT_NE(module, nullptr) << platform::GetLastError();
  // Loading again returns the same module. Each load must be matched, so FreeLibrary is called
  // twice.
  EXPECT_EQ(platform::LoadLibraryW(library), module);
  EXPECT_NE(platform::GetProcAddress(module, exported), nullptr);
  EXPECT_EQ(platform::GetProcAddress(module, "NorvaneNoSuchExport"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);
  EXPECT_TRUE(platform::FreeLibrary(module));
  EXPECT_TRUE(platform::FreeLibrary(module));
  machine.Remove(L"C:\\ProgramData\\NorvaneLibraryTest");
}

}  // namespace
