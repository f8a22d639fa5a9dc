// Process creation and control.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

inline constexpr std::uint32_t kStillActive = 259;

// Creation flags.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// STARTUPINFO flags and show states.
inline constexpr std::uint32_t kStartfUseShowWindow = 0x00000001;
inline constexpr std::uint32_t kStartfUseStdHandles = 0x00000100;
inline constexpr std::uint16_t kSwHide = 0;

// The STARTUPINFOA fields the engine sets; everything else stays zero.
struct StartupInfo {
  std::uint32_t flags = 0;
  std::uint16_t showWindow = 0;
  Handle stdInput = nullptr;
  Handle stdOutput = nullptr;
  Handle stdError = nullptr;
};

struct ProcessInformation {
  Handle process = nullptr;
  Handle thread = nullptr;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
};

// CreateProcessA with no security attributes, the caller's environment and the
// caller's current directory. applicationName may be null; commandLine must be
// a writable NUL-terminated buffer.
bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation);

bool TerminateProcess(Handle process, std::uint32_t exitCode);
bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode);

// The system directory, for example "C:\Windows\system32".
std::wstring GetSystemDirectoryW();

// Full path of the running program's executable.
std::wstring GetModuleFileNameW();

// The command line the process was started with.
std::string GetCommandLineA();

[[noreturn]] void ExitProcess(std::uint32_t exitCode);

}  // namespace platform
