// The simulated machine as the adapter tests set it up and look at it: its
// devices, adapters, network profiles and the sim's wintun.dll.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/devices.h"
#include "platform/sim/identity.h"
#include "tests/support/test_machine.h"

namespace norvane::test {

// "SWD\Wintun\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}": the persistent
// adapter's device.
inline constexpr char kPersistentDeviceId[] = "SWD\\Wintun\\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}";

// A test machine whose calls run with the given identity (administrator by
// default) and whose current directory is C:\Users\me\work, where the
// tests place wintun.dll.
class AdapterMachine : public TestMachine {
 public:
  explicit AdapterMachine(const platform::sim::Identity& identity = platform::sim::kElevatedUser);
  ~AdapterMachine();

  static constexpr wchar_t kWorkFolder[] = L"C:\\Users\\me\\work";
  static constexpr wchar_t kWintunPath[] = L"C:\\Users\\me\\work\\wintun.dll";

  void PlaceWintun(const std::wstring& windowsPath = kWintunPath) const;
  void AddDevice(const platform::sim::Device& device) const;
  // The devices as SetupAPI lists them, by instance id.
  std::vector<std::string> DeviceIds() const;
  std::optional<platform::sim::Device> FindDevice(const std::string& instanceId) const;
  // Friendly names of the adapters, each with " up" or " down".
  std::vector<std::string> Adapters() const;
  // The machine's network profile names, sorted.
  std::vector<std::string> ProfileNames() const;
  void AddProfile(const std::wstring& name) const;

 private:
  platform::sim::Identity previousIdentity_;
  std::filesystem::path previousDirectory_;
};

platform::sim::Device WintunDevice(const std::string& instanceId, const std::string& name,
                                   const std::string& description = "Norvane WinTUN");

}  // namespace norvane::test
