#include "platform/process.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kProcessTerminate == PROCESS_TERMINATE);
static_assert(kProcessQueryInformation == PROCESS_QUERY_INFORMATION);
static_assert(kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);
static_assert(kSynchronize == SYNCHRONIZE);
static_assert(kStillActive == STILL_ACTIVE);
static_assert(kCreateNewProcessGroup == CREATE_NEW_PROCESS_GROUP);
static_assert(kCreateNoWindow == CREATE_NO_WINDOW);
static_assert(kStartfUseShowWindow == STARTF_USESHOWWINDOW);
static_assert(kStartfUseStdHandles == STARTF_USESTDHANDLES);
static_assert(kSwHide == SW_HIDE);

namespace {

// STARTUPINFOA or STARTUPINFOW with the fields the engine sets.
template <class SystemStartup>
SystemStartup SystemStartupInfo(const StartupInfo& startupInfo) {
  SystemStartup startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = startupInfo.flags;
  startup.wShowWindow = startupInfo.showWindow;
  startup.hStdInput = startupInfo.stdInput;
  startup.hStdOutput = startupInfo.stdOutput;
  startup.hStdError = startupInfo.stdError;
  return startup;
}

ProcessInformation Created(const PROCESS_INFORMATION& created) {
  return ProcessInformation{FromNative(created.hProcess), FromNative(created.hThread),
                            created.dwProcessId, created.dwThreadId};
}

}  // namespace

bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const char* environment,
                    const char* currentDirectory, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  STARTUPINFOA startup = SystemStartupInfo<STARTUPINFOA>(startupInfo);

  PROCESS_INFORMATION created{};
  if (!::CreateProcessA(applicationName, commandLine, nullptr, nullptr,
                        inheritHandles ? TRUE : FALSE, creationFlags,
                        const_cast<char*>(environment), currentDirectory, &startup, &created)) {
    return false;
  }
  *processInformation = Created(created);
  return true;
}

bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  STARTUPINFOW startup = SystemStartupInfo<STARTUPINFOW>(startupInfo);

  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(applicationName, commandLine, nullptr, nullptr,
                        inheritHandles ? TRUE : FALSE, creationFlags, nullptr, nullptr, &startup,
                        &created)) {
    return false;
  }
  *processInformation = Created(created);
  return true;
}

Handle OpenProcess(std::uint32_t desiredAccess, bool inheritHandle, std::uint32_t processId) {
  return FromNative(::OpenProcess(desiredAccess, inheritHandle ? TRUE : FALSE, processId));
}

Handle GetCurrentProcess() {
  return FromNative(::GetCurrentProcess());
}

std::uint32_t GetCurrentProcessId() {
  return ::GetCurrentProcessId();
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
  return ::TerminateProcess(process, exitCode) != FALSE;
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return false;
  }
  *exitCode = code;
  return true;
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* exeName,
                                std::uint32_t* size) {
  DWORD length = *size;
  const BOOL done = ::QueryFullProcessImageNameW(process, flags, exeName, &length);
  *size = length;
  return done != FALSE;
}

std::wstring GetSystemDirectoryW() {
  std::wstring path(MAX_PATH, L'\0');
  UINT length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  if (length >= path.size()) {
    // The first call reported the size it needs, terminator included.
    path.resize(length);
    length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  }
  path.resize(length < path.size() ? length : 0);
  return path;
}

std::string GetCommandLineA() {
  return ::GetCommandLineA();
}

std::wstring GetCommandLineW() {
  return ::GetCommandLineW();
}

void ExitProcess(std::uint32_t exitCode) {
  ::ExitProcess(exitCode);
}

}  // namespace platform
