/*
 * Runs a shell command through the system directory's cmd.exe with no window, waits up to a
 * timeout, and reports whether it exited with code 0. The command is wrapped as "cmd.exe /C ..."
 * in a writable NUL-terminated buffer, as the char* parameter of CreateProcessA takes. A spawn
 * failure goes to standard error and to the tunnel log. A timeout kills the process and is logged,
 * and a nonzero exit is logged only when the caller asks.
 */
#include "engine/hidden_command.h"

#include <iostream>
#include <vector>

#include "engine/tunnel_log.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The interpreter is named by its full path in the system directory: a bare
// "cmd.exe" would be searched for in the program's folder and the current
// directory first, where a planted copy would run elevated.
std::string SystemInterpreterPath() {
  return platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
}

// The interpreter that runs is the one named as the application path, so this leading "cmd.exe"
// token only becomes the child's first argument.
std::vector<char> WritableCommandLine(const std::string& command) {
  const std::string line = "cmd.exe /C " + command;
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  return buffer;
}

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logExitCode) {
  std::vector<char> commandLine = WritableCommandLine(command);
  const std::string interpreter = SystemInterpreterPath();

  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(interpreter.c_str(), commandLine.data(), false,
                                platform::kCreateNoWindow, nullptr, nullptr, startup, &process)) {
    const std::uint32_t error = platform::GetLastError();
    std::cerr << "RunHiddenCommand failed (" << error << "): " << command << std::endl;
    WriteTunnelLog("CMD spawn fail (" + std::to_string(error) + "): " + command);
    return false;
  }

  // Starts at 1 so that a timeout and an unreadable exit code both count as failure. After
  // TerminateProcess the code is never read, so it stays 1.
  std::uint32_t exitCode = 1;
  if (platform::WaitForSingleObject(process.process, timeoutMs) != platform::kWaitObject0) {
    platform::TerminateProcess(process.process, 1);
    WriteTunnelLog("CMD timeout: " + command);
  } else if (!platform::GetExitCodeProcess(process.process, &exitCode)) {
    exitCode = 1;
  }
  // Every successful spawn reaches these closes, including one that timed out.
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);

  if (exitCode == 0) return true;
  if (logExitCode) {
    WriteTunnelLog("CMD exit=" + std::to_string(exitCode) + ": " + command);
  }
  return false;
}
