// The machine one test runs on: a fresh simulated machine on Linux, seeded as
// `norvane-sim init` seeds one (a home network), the real (or Wine's) machine
// on Windows. Its end ends the processes still running on the simulated
// machine. What only the simulated machine offers is in sim_machine.h.
#pragma once

#include <filesystem>
#include <string>

namespace norvane::test {

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // Where a Windows path of this machine lives on the host.
  std::filesystem::path HostPath(const std::wstring& windowsPath) const;
  // Whole file by Windows path; empty when it cannot be read.
  std::string ReadFile(const std::wstring& windowsPath) const;
  void WriteFile(const std::wstring& windowsPath, const std::string& bytes) const;
  bool Exists(const std::wstring& windowsPath) const;
  void Remove(const std::wstring& windowsPath) const;
  // Copies a host program or file into the machine (on Windows, to the
  // path itself), as `norvane-sim place` does.
  void Place(const std::wstring& windowsPath, const std::filesystem::path& hostFile) const;

  // Windows path of the running test program.
  static std::wstring OwnProgramPath();
  // Windows path of test_child.exe, which is built next to the test programs.
  static std::wstring TestChildPath();

 private:
  std::filesystem::path root_;
  // NORVANE_SIM_ROOT before this machine, restored on destruction.
  std::filesystem::path previousRoot_;
};

// Whether a file the engine writes in the product folder reads as owned by
// SYSTEM or Administrators, as on Windows, where the engine runs elevated or
// as the service. Wine keeps the account as the owner of every file, and the
// readers of the machine-wide backups leave such a file alone.
bool EngineFilesOwnedAsOnWindows();

}  // namespace norvane::test
