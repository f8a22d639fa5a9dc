// Process creation and control.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace platform {

inline constexpr std::uint32_t kStillActive = 259;

// Creation flags. A child created suspended runs nothing until ResumeThread
// on its thread.
inline constexpr std::uint32_t kCreateSuspended = 0x00000004;
// A child with CREATE_NEW_PROCESS_GROUP leads a process group of its own,
// which the console's CTRL+C does not reach.
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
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
  // STARTUPINFOEX with PROC_THREAD_ATTRIBUTE_HANDLE_LIST when not empty: a
  // child started with handle inheritance then inherits these handles and no
  // others, its standard handles included. Each must be an inheritable
  // handle (ERROR_INVALID_PARAMETER otherwise), listed once.
  std::vector<Handle> inheritedHandles;
};

struct ProcessInformation {
  Handle process = nullptr;
  Handle thread = nullptr;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
};

// CreateProcessA with no security attributes. applicationName may be null;
// commandLine must be a writable NUL-terminated buffer. environment is an
// ANSI block of NAME=VALUE strings, each NUL-terminated, ended by one more
// NUL; null gives the child the caller's environment. currentDirectory is
// the child's current folder (null for the caller's); a folder that does not
// exist fails with ERROR_DIRECTORY.
bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const char* environment,
                    const char* currentDirectory, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation);

// CreateProcessW as the engine calls it: the same start with a UTF-16
// command line, which the child gets unchanged whatever the ANSI code page
// can carry; no security attributes, the caller's environment and current
// folder. commandLine must be a writable NUL-terminated buffer.
bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation);

// Process access rights. A handle from CreateProcessA has all of them.
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;

// A handle to the running process with the id, or null with the last error:
// ERROR_INVALID_PARAMETER for an id that names no running process,
// ERROR_ACCESS_DENIED when the caller may not have the access. Limited
// queries and waits are open to everyone; other rights to an elevated or
// SYSTEM process only to an administrator.
Handle OpenProcess(std::uint32_t desiredAccess, bool inheritHandle, std::uint32_t processId);

// The pseudo handle that stands for the calling process; it need not be
// closed.
Handle GetCurrentProcess();
std::uint32_t GetCurrentProcessId();

// Lets a thread run once its suspend count is down to zero: a child created
// suspended starts its program. Returns the count before the call, or
// (DWORD)-1 on failure.
std::uint32_t ResumeThread(Handle thread);

// Needs PROCESS_TERMINATE access; a process that has ended fails with
// ERROR_ACCESS_DENIED and keeps its exit code.
bool TerminateProcess(Handle process, std::uint32_t exitCode);
// Needs PROCESS_QUERY_(LIMITED_)INFORMATION access.
bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode);

// The full path of the process's program, with flags 0 (a Win32 path). *size
// is the buffer's length in characters on entry and the path's length,
// without the terminator, on return; a buffer that cannot hold the path and
// its terminator fails with ERROR_INSUFFICIENT_BUFFER.
bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* exeName,
                                std::uint32_t* size);

// The system directory, for example "C:\WINDOWS\system32".
std::wstring GetSystemDirectoryW();

// The command line the process was started with, in the ANSI code page and
// in UTF-16.
std::string GetCommandLineA();
std::wstring GetCommandLineW();

[[noreturn]] void ExitProcess(std::uint32_t exitCode);

}  // namespace platform
