// The simulated Windows host itself, for the sim's tools and for tests. One
// simulated machine is one directory, the sim root:
//   <root>/drive_c   drive C:
//   <root>/machine   the machine's own state, shared by all its processes
// A host path outside the root shows as a Z:\ path, as under Wine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::sim {

// NORVANE_SIM_ROOT, or $HOME/.norvane-sim when it is unset.
std::filesystem::path SimRoot();

// Makes this process, and the processes it starts, use the machine at root.
// An empty path goes back to the default root.
void UseSimRoot(const std::filesystem::path& root);

// Creates drive C: with C:\ProgramData and C:\Windows\system32, links the
// sim's system32 programs (cmd.exe, ...) into it, places the sim's
// dnsapi.dll there and creates the machine's state folder, with the home
// network, the DNS client's registry key and the machine's id, which a
// machine made again at the root does not share. Safe to run again: it
// relinks the sim's programs and leaves everything else alone. On failure, error
// (when given) says what failed.
bool InitMachine(std::string* error = nullptr);

// <root>/machine.
std::filesystem::path MachineDir();

// Where a Windows path of the machine lives on the host. Drive letters and
// components are matched ignoring case; a relative path is taken from the
// current directory.
std::filesystem::path HostPathOf(const std::wstring& windowsPath);

// The Windows path under which the machine sees a host path.
std::wstring WindowsPathOf(const std::filesystem::path& hostPath);

// Copies a host file into the machine at a Windows path (folders created,
// an existing file replaced, permissions kept), so that a program placed
// there finds what lies beside it in the machine, as it would on Windows. On
// failure, error (when given) says what failed.
bool PlaceFile(const std::wstring& windowsPath, const std::filesystem::path& hostFile,
               std::string* error = nullptr);

// Stops the machine's clock, for every process of the machine, at the given
// time until ClearClock.
bool SetClock(std::int64_t secondsSince1970);
void ClearClock();

}  // namespace platform::sim
