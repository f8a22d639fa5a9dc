/*
 * Gives each test its own machine and file helpers keyed by Windows paths. On Linux the
 * constructor makes a fresh temporary folder, points the simulated root at it and seeds the
 * machine. The destructor ends the machine's processes, restores the earlier root and deletes the
 * folder. On Windows construction and destruction do nothing. The file helpers map a path through
 * platform::HostPath and then use streams or std::filesystem, ignoring errors. Only Place fails
 * the test when a step goes wrong.
 */
#include "tests/support/test_machine.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "engine/dns/dns_backup_file.h"
#include "engine/dns/state_file.h"
#include "platform/file_system.h"
#include "platform/module.h"

#ifndef _WIN32
#include "platform/sim/machine.h"
#include "tests/support/sim_machine.h"
#endif

namespace norvane::test {

namespace {

#ifndef _WIN32
constexpr char kRootVariable[] = "NORVANE_SIM_ROOT";

// A new, empty folder under the temporary folder; creating it is what makes
// the name ours, so parallel tests cannot collide.
std::filesystem::path FreshFolder() {
  std::random_device random;
  // create_directory returns false when the folder already exists, so a taken name just draws
  // another random number.
  for (;;) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("norvane-sim-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) return folder;
  }
}

std::string PreviousRoot() {
  const char* previous = std::getenv(kRootVariable);
  // An unset variable gives an empty root, which the destructor then restores.
  return previous != nullptr ? previous : "";
}
#endif

}  // namespace

#ifdef _WIN32
TestMachine::TestMachine() = default;
TestMachine::~TestMachine() = default;
#else
// PreviousRoot runs in the initializer list, so it reads the variable before UseSimRoot in the
// body replaces it.
TestMachine::TestMachine() : root_(FreshFolder()), previousRoot_(PreviousRoot()) {
  platform::sim::UseSimRoot(root_);
  std::string error;
  // The failure is non-fatal, so construction finishes and the test goes on.
  if (!platform::sim::InitMachine(&error)) ADD_FAILURE() << error;
}

TestMachine::~TestMachine() {
  // Processes are ended while the simulated root still points at this machine, before the root is
  // switched back.
  EndMachineProcesses();
  platform::sim::UseSimRoot(previousRoot_);
  std::error_code error;
  // The error_code overload keeps a failed delete from throwing out of the destructor.
  std::filesystem::remove_all(root_, error);
}
#endif

std::filesystem::path TestMachine::HostPath(const std::wstring& windowsPath) const {
  return platform::HostPath(windowsPath);
}

std::string TestMachine::ReadFile(const std::wstring& windowsPath) const {
  // A missing or unreadable file leaves the stream failed, and the iterator pair then yields an
  // empty string.
  std::ifstream file(HostPath(windowsPath), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void TestMachine::WriteFile(const std::wstring& windowsPath, const std::string& bytes) const {
  const std::filesystem::path path = HostPath(windowsPath);
  std::error_code error;
  // A folder that cannot be made is ignored here, and the write below then silently writes
  // nothing.
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool TestMachine::Exists(const std::wstring& windowsPath) const {
  std::error_code error;
  // symlink_status counts a dangling link as present; a status error reads as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(HostPath(windowsPath), error));
}

void TestMachine::Remove(const std::wstring& windowsPath) const {
  std::error_code error;
  // remove_all also removes a folder with its contents, and a missing path is not an error.
  std::filesystem::remove_all(HostPath(windowsPath), error);
}

void TestMachine::Place(const std::wstring& windowsPath,
                        const std::filesystem::path& hostFile) const {
#ifdef _WIN32
  const std::filesystem::path target = HostPath(windowsPath);
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  std::filesystem::copy_file(hostFile, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  // A fatal assertion here returns only from Place; the calling test keeps running.
  ASSERT_FALSE(error) << "cannot place " << target.string() << ": " << error.message();
#else
  std::string error;
  ASSERT_TRUE(platform::sim::PlaceFile(windowsPath, hostFile, &error)) << error;
#endif
}

std::wstring TestMachine::OwnProgramPath() {
  // The buffer starts at 260 characters and doubles (520, 1040, ...). A length equal to the size
  // is taken as a cut-off name.
  std::wstring path(260, L'\0');
  for (;;) {
    const std::uint32_t size = static_cast<std::uint32_t>(path.size());
    const std::uint32_t length = platform::GetModuleFileNameW(nullptr, path.data(), size);
    if (length < size) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring TestMachine::TestChildPath() {
  const std::wstring self = OwnProgramPath();
  // With C:\tests\a.exe this gives C:\tests\test_child.exe. Without a backslash the whole path is
  // kept and the name is appended.
  return self.substr(0, self.find_last_of(L'\\')) + L"\\test_child.exe";
}

bool EngineFilesOwnedAsOnWindows() {
  const std::wstring probe = ProductDataFolder() + L"\\owner.probe";
  // A probe that cannot be written counts as not owned as on Windows.
  if (WriteMachineStateFile(probe, "probe") != StateFileWrite::kWritten) return false;
  const bool owned = OwnedBySystemOrAdministrators(probe);
  // The probe is deleted whatever the ownership check found.
  platform::DeleteFileW(probe);
  return owned;
}

}  // namespace norvane::test
