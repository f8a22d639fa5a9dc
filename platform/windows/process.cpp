#include "platform/process.h"

#include <windows.h>

namespace platform {

bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = startupInfo.flags;
  startup.wShowWindow = startupInfo.showWindow;
  startup.hStdInput = startupInfo.stdInput;
  startup.hStdOutput = startupInfo.stdOutput;
  startup.hStdError = startupInfo.stdError;

  PROCESS_INFORMATION created{};
  if (!::CreateProcessA(applicationName, commandLine, nullptr, nullptr,
                        inheritHandles ? TRUE : FALSE, creationFlags, nullptr, nullptr, &startup,
                        &created)) {
    return false;
  }
  processInformation->process = created.hProcess;
  processInformation->thread = created.hThread;
  processInformation->processId = created.dwProcessId;
  processInformation->threadId = created.dwThreadId;
  return true;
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

std::wstring GetModuleFileNameW() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    // A result that fills the whole buffer is cut short.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string GetCommandLineA() {
  return ::GetCommandLineA();
}

void ExitProcess(std::uint32_t exitCode) {
  ::ExitProcess(exitCode);
}

}  // namespace platform
