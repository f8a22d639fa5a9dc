/*
 * Lays out a simulated machine under a root folder and keeps the machine's small files: its id and
 * a stopped clock. The root comes from an environment variable, or from a folder in the user's
 * home when that is unset. InitMachine creates the drive folders and machine/state, gives the
 * machine its id, links the built system32 programs, places dnsapi.dll and seeds the registry and
 * network. Each step stores its failure message in error and stops the steps after it. SetClock
 * and ClearClock write or remove the clock file.
 */
#include "platform/sim/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/sim/dns_client.h"
#include "platform/sim/libraries.h"
#include "platform/sim/network.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

constexpr char kRootVariable[] = "NORVANE_SIM_ROOT";
// Overrides where the sim's system32 programs were built.
constexpr char kToolsVariable[] = "NORVANE_SIM_SYSTEM32_TOOLS";

// HOME is tried first, then the password entry of the current user, and /tmp last; an empty HOME
// counts as unset.
std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr) return account->pw_dir;
  return "/tmp";
}

std::filesystem::path System32ToolsFolder() {
  const char* folder = std::getenv(kToolsVariable);
  return folder != nullptr && *folder != '\0' ? folder : NORVANE_SIM_SYSTEM32_TOOLS_DIR;
}

// Always returns false, so a caller can write "return step() || Report(...)" and still fail.
bool Report(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Each entry of the tools folder gets a symlink of the same name in system32, pointing at the
// entry's absolute path. The old link is removed first, because create_symlink fails on an
// existing name; a failed remove then shows only through create_symlink's own failure.
bool LinkSystem32Tools(const std::filesystem::path& system32, std::string* error) {
  const std::filesystem::path tools = System32ToolsFolder();
  std::error_code failure;
  std::filesystem::directory_iterator entry(tools, failure);
  if (failure) {
    return Report(error, "the sim's system32 programs are not in " + tools.string() + ": " +
                             failure.message());
  }
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const std::filesystem::path link = system32 / entry->path().filename();
    std::filesystem::remove(link, failure);
    std::filesystem::create_symlink(std::filesystem::absolute(entry->path()), link, failure);
    if (failure) return Report(error, "cannot link " + link.string() + ": " + failure.message());
  }
  // The loop also stops when increment fails, and that failure is reported here as a listing
  // error.
  return !failure || Report(error, "cannot list " + tools.string() + ": " + failure.message());
}

std::filesystem::path MachineIdFile() {
  return MachineDir() / "id";
}

// Writes a small file of the machine's own aside and renames it into place,
// so that a reader sees all of it or none.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  // The ".new" file sits beside the target, so the rename stays within one folder. A failed flush
  // leaves that file behind and returns false.
  const std::filesystem::path written = path.string() + ".new";
  {
    std::ofstream file(written, std::ios::trunc);
    file << text;
    if (!file.flush()) return false;
  }
  std::error_code failure;
  std::filesystem::rename(written, path, failure);
  return !failure;
}

// Gives a new machine its id, kept by every later init of it.
bool GiveMachineId(std::string* error) {
  std::error_code failure;
  // An id already stored is kept. An error from exists counts as no file, so a new id is written.
  if (std::filesystem::exists(MachineIdFile(), failure)) return true;
  std::random_device random;
  std::ostringstream id;
  // Two draws of the random device are written in hex with a trailing newline; MachineId reads
  // them back with >>, which stops at that newline.
  id << std::hex << random() << random() << '\n';
  return WriteWhole(MachineIdFile(), id.str()) ||
         Report(error, "cannot store the machine's id in " + MachineIdFile().string());
}

}  // namespace

// For example, a root of "/a/b/" becomes "/a/b" after lexically_normal, because the trailing
// separator leaves no filename. "/" is kept as it is.
std::filesystem::path SimRoot() {
  const char* root = std::getenv(kRootVariable);
  const std::filesystem::path chosen = root != nullptr && *root != '\0'
                                           ? std::filesystem::path(root)
                                           : HomeFolder() / ".norvane-sim";
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(chosen, error).lexically_normal();
  if (!absolute.has_filename() && absolute != absolute.root_path())
    absolute = absolute.parent_path();
  return absolute;
}

// An empty root unsets the variable, so SimRoot falls back to the home folder. A relative root is
// made absolute against the current directory at the time of this call.
void UseSimRoot(const std::filesystem::path& root) {
  if (root.empty()) {
    ::unsetenv(kRootVariable);
    return;
  }
  std::error_code error;
  ::setenv(kRootVariable, std::filesystem::absolute(root, error).c_str(), 1);
}

std::filesystem::path MachineDir() {
  return SimRoot() / "machine";
}

bool InitMachine(std::string* error) {
  const std::filesystem::path root = SimRoot();
  // The profile folders of both accounts exist from the start, as on Windows.
  for (const char* folder :
       {"drive_c/ProgramData", "drive_c/Program Files", "drive_c/Windows/system32",
        "drive_c/Windows/Temp", "drive_c/Windows/SystemTemp", "drive_c/Users/me/AppData/Roaming",
        "drive_c/Users/me/AppData/Local/Temp",
        "drive_c/Windows/system32/config/systemprofile/AppData/Roaming",
        "drive_c/Windows/system32/config/systemprofile/AppData/Local", "machine/state"}) {
    std::error_code failure;
    std::filesystem::create_directories(root / folder, failure);
    if (failure) {
      return Report(error, "cannot create " + (root / folder).string() + ": " + failure.message());
    }
  }
  if (!GiveMachineId(error)) return false;
  if (!LinkSystem32Tools(root / "drive_c/Windows/system32", error)) return false;
  // Runs after the system32 folder has been created above.
  if (!PlaceSimLibrary(L"C:\\Windows\\system32\\dnsapi.dll", "dnsapi")) {
    return Report(error, "cannot place dnsapi.dll");
  }
  if (!SeedDnsClientKeys()) return Report(error, "cannot store the machine's registry");
  return SeedHomeNetwork() || Report(error, "cannot store the machine's network");
}

// The Windows path is mapped through HostPathOf. Missing parent folders are created, and a file
// already there is overwritten.
bool PlaceFile(const std::wstring& windowsPath, const std::filesystem::path& hostFile,
               std::string* error) {
  std::error_code failure;
  if (!std::filesystem::is_regular_file(hostFile, failure)) {
    return Report(error, "no such file: " + hostFile.string());
  }
  const std::filesystem::path target = HostPathOf(windowsPath);
  std::filesystem::create_directories(target.parent_path(), failure);
  if (!failure) {
    std::filesystem::copy_file(hostFile, target, std::filesystem::copy_options::overwrite_existing,
                               failure);
  }
  if (failure) return Report(error, "cannot place " + target.string() + ": " + failure.message());
  return true;
}

// The clock file holds the seconds as decimal text and a newline.
bool SetClock(std::int64_t secondsSince1970) {
  return WriteWhole(detail::ClockFile(), std::to_string(secondsSince1970) + "\n");
}

// A clock file that is not there is not an error; it is ignored.
void ClearClock() {
  std::error_code error;
  std::filesystem::remove(detail::ClockFile(), error);
}

namespace detail {

std::filesystem::path ClockFile() {
  return MachineDir() / "clock";
}

// Returns an empty string when the id file is missing or empty.
std::string MachineId() {
  std::string id;
  std::ifstream(MachineIdFile()) >> id;
  return id;
}

}  // namespace detail

}  // namespace platform::sim
