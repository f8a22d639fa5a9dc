#include "engine/process/hidden_command.h"

#include "engine/process/launcher.h"
#include "engine/tunnel_log.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace norvane {

namespace {

// The interpreter is named by its full path in the system directory: a bare
// "cmd.exe" would be searched for in the program's folder and the current
// directory first, where a planted copy would run elevated.
std::wstring SystemInterpreterPath() {
  return platform::GetSystemDirectoryW() + L"\\cmd.exe";
}

// The command line goes to CreateProcessW in UTF-16: through CreateProcessA
// its bytes would be read in the ANSI code page, and adapter names outside
// ASCII would reach netsh garbled. The command runs in a job of its own, so
// that a tool it started (netsh, route) ends with it, also when it times
// out: no late change of the tool's can follow the caller's next step.
// False when the command could not start; *exitCode stays 1 when it timed
// out or its code could not be read.
bool RunToEnd(const std::string& command, std::uint32_t timeoutMs, std::uint32_t* exitCode) {
  ChildLaunch launch;
  launch.program = SystemInterpreterPath();
  launch.commandLine = "cmd.exe /C " + command;
  launch.ownJob = true;
  const LaunchedChild child = LaunchChild(launch);
  if (!child.started) {
    ReportLine("RunHiddenCommand failed (" + std::to_string(child.error) + "): " + command,
               "CMD spawn fail (" + std::to_string(child.error) + "): " + command);
    return false;
  }
  if (platform::WaitForSingleObject(child.process.Get(), timeoutMs) != platform::kWaitObject0) {
    platform::TerminateProcess(child.process.Get(), 1);
    WriteTunnelLog("CMD timeout: " + command);
  } else if (!platform::GetExitCodeProcess(child.process.Get(), exitCode)) {
    *exitCode = 1;
  }
  return true;
}

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logExitCode) {
  std::uint32_t exitCode = 1;
  if (!RunToEnd(command, timeoutMs, &exitCode)) return false;
  if (exitCode == 0) return true;
  if (logExitCode) {
    WriteTunnelLog("CMD exit=" + std::to_string(exitCode) + ": " + command);
  }
  return false;
}

}  // namespace norvane
