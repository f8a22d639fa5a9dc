// The session's operations on its two programs: the temporary configuration,
// xray's check of it, the launches of xray and tun2socks, and the end of
// leftover copies of both.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "engine/process/command_line.h"
#include "engine/process/launcher.h"
#include "engine/process/output_pumps.h"
#include "engine/session/config_files.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/vpn_service.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/toolhelp.h"

namespace norvane {

namespace {

// The bound of the configuration check, as long as a command's: a core that
// hangs on its check would otherwise hold the connect worker, and a stop
// waiting for it, for ever.
constexpr std::uint32_t kValidationTimeoutMs = 15000;
constexpr std::uint32_t kCheckSliceMs = 100;
constexpr std::uint32_t kKilledValidationWaitMs = 1000;
constexpr std::uint32_t kImagePathCapacity = 520;

using PumpFunction = void (*)(platform::Handle, const char*, std::shared_ptr<OutputTail>);

constexpr wchar_t kConfigFilePrefix[] = L"vpn_config_";

std::string ConfigFileName() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return "vpn_config_" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count()) +
         ".json";
}

// Starts the program hidden, in its own folder, with its output on two
// pipes, and gives the record the process and thread handles and the job
// that ends the program with this process, however this process ends: the
// broken output pipes alone would not end it on Windows.
LaunchedChild LaunchWithPipes(const std::string& commandLine, const std::wstring& programPath,
                              const char* stdoutPipeFailed, const char* stderrPipeFailed,
                              ChildProcess* record) {
  ChildLaunch launch;
  launch.commandLine = commandLine;
  launch.folder = ParentPath(programPath);
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailed = stdoutPipeFailed;
  launch.stderrPipeFailed = stderrPipeFailed;
  launch.ownJob = true;
  LaunchedChild child = LaunchChild(launch);
  record->process = child.process.Release();
  record->thread = child.thread.Release();
  record->job = std::move(child.job);
  return child;
}

// Hands each read end to a detached pump thread, which owns it from then on.
void StartPumps(LaunchedChild& child, PumpFunction pump, const std::shared_ptr<OutputTail>& tail) {
  std::thread(pump, child.stdoutRead.Release(), "stdout", tail).detach();
  std::thread(pump, child.stderrRead.Release(), "stderr", tail).detach();
}

void EndCheck(platform::Handle process) {
  platform::TerminateProcess(process, 1);
  platform::WaitForSingleObject(process, kKilledValidationWaitMs);
}

// How the configuration check ended: with its exit code, or killed at its
// bound or because the session is being stopped.
struct CheckEnd {
  std::optional<std::uint32_t> exitCode;
  bool stopped = false;
};

// Waits in slices, so that a stop need not wait for the check's bound when
// xray lies outside the folder whose strays the stop ends. A check that ends
// while the session stops is no verdict on the configuration.
CheckEnd WaitForCheck(platform::Handle process, const std::atomic<bool>& stopping) {
  for (std::uint32_t waited = 0; waited < kValidationTimeoutMs; waited += kCheckSliceMs) {
    const bool ended =
        platform::WaitForSingleObject(process, kCheckSliceMs) == platform::kWaitObject0;
    if (stopping) {
      if (!ended) EndCheck(process);
      return {std::nullopt, true};
    }
    if (ended) {
      std::uint32_t exitCode = 1;
      if (!platform::GetExitCodeProcess(process, &exitCode)) exitCode = 1;
      return {exitCode, false};
    }
  }
  EndCheck(process);
  return {std::nullopt, false};
}

bool IsEngineProgramName(const wchar_t* exeFile) {
  const std::wstring name = LowerCase(exeFile);
  return name == L"xray.exe" || name == L"tun2socks.exe";
}

void EndIfBelow(std::uint32_t processId, const std::wstring& lowerFolder) {
  const platform::UniqueHandle process(platform::OpenProcess(
      platform::kProcessQueryLimitedInformation | platform::kProcessTerminate, false, processId));
  if (!process.Holds()) return;
  std::vector<wchar_t> image(kImagePathCapacity, L'\0');
  std::uint32_t size = kImagePathCapacity;
  if (platform::QueryFullProcessImageNameW(process.Get(), 0, image.data(), &size) &&
      LowerCase(std::wstring(image.data(), size)).rfind(lowerFolder, 0) == 0) {
    platform::TerminateProcess(process.Get(), 0);
  }
}

// Starts xray's check of the configuration in xray's folder and waits for
// its end; nothing when it could not start.
std::optional<CheckEnd> RunCheck(const std::string& commandLine, const std::wstring& xrayPath,
                                 const std::atomic<bool>& stopping) {
  ChildLaunch launch;
  launch.commandLine = commandLine;
  launch.folder = ParentPath(xrayPath);
  const LaunchedChild child = LaunchChild(launch);
  if (!child.started) {
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return std::nullopt;
  }
  return WaitForCheck(child.process.Get(), stopping);
}

}  // namespace

bool VpnService::WriteXrayConfigFile(const std::string& config, std::wstring* path) {
  const std::optional<std::wstring> folder = VpnConfigFolder();
  if (!folder) return false;
  RemoveStaleConfigFiles(*folder, kConfigFilePrefix);
  *path = JoinPath(*folder, platform::AnsiToWide(ConfigFileName()));
  const std::unique_ptr<std::ostream> file = platform::OpenBinaryWriteStream(*path);
  if (!*file) return false;
  file->write(config.data(), static_cast<std::streamsize>(config.size()));
  file->flush();
  return static_cast<bool>(*file);
}

bool VpnService::ValidateXrayConfig(const std::string& configPath) {
  if (xray_path_.empty()) return false;
  const std::optional<std::string> program = QuotedProgramPath(xray_path_);
  if (!program) return false;
  const std::optional<CheckEnd> end =
      RunCheck(*program + " run -test -config \"" + configPath + "\"", xray_path_, stopping_);
  if (!end || end->stopped) return false;
  const std::optional<std::uint32_t>& exitCode = end->exitCode;
  if (!exitCode) {
    const std::string message = "Xray config validation timed out after " +
                                std::to_string(kValidationTimeoutMs) + "ms; the check was killed";
    ReportLine("VPN Service: " + message, message);
    return false;
  }
  if (*exitCode == 0) return true;
  const std::string message =
      "Xray config validation failed (exit " + std::to_string(*exitCode) + ")";
  ReportLine("VPN Service: " + message, message);
  return false;
}

bool VpnService::StartXray(const std::string& configPath) {
  const std::lock_guard<std::mutex> lock(process_mutex_);
  xray_process_ = std::make_unique<ChildProcess>();
  const std::optional<std::string> program = QuotedProgramPath(xray_path_);
  if (!program) return false;
  LaunchedChild child =
      LaunchWithPipes(*program + " -config \"" + configPath + "\"", xray_path_,
                      "VPN Service: Failed to create Xray stdout pipe",
                      "VPN Service: Failed to create Xray stderr pipe", xray_process_.get());
  if (!child.started) return false;
  xray_output_ = std::make_shared<OutputTail>();
  StartPumps(child, PumpXrayOutputWithTail, xray_output_);
  return true;
}

bool VpnService::StartTun2Socks(std::uint16_t socksPort) {
  const std::lock_guard<std::mutex> lock(process_mutex_);
  tun2socks_process_ = std::make_unique<ChildProcess>();
  const std::optional<std::string> program = QuotedProgramPath(tun2socks_path_);
  if (!program) return false;
  const std::string commandLine = *program + " -device tun://" + kTunAdapterName +
                                  " -proxy socks5://127.0.0.1:" + std::to_string(socksPort) +
                                  " -loglevel info";
  std::cerr << "VPN Service: Starting Tun2Socks with command: " << commandLine << std::endl;
  LaunchedChild child =
      LaunchWithPipes(commandLine, tun2socks_path_, "VPN Service: Failed to create stdout pipe",
                      "VPN Service: Failed to create stderr pipe", tun2socks_process_.get());
  if (!child.started) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << child.error << std::endl
              << "VPN Service: Make sure the application is running as Administrator!" << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << child.processId
            << ")" << std::endl;
  tun2socks_output_ = std::make_shared<OutputTail>();
  StartPumps(child, PumpTun2SocksOutputWithTail, tun2socks_output_);
  return true;
}

void VpnService::KillStrayEngineProcesses() {
  const std::optional<std::wstring> program = ExecutablePath();
  if (!program) return;
  const std::wstring folder = LowerCase(FolderWithSeparator(*program));
  if (folder.empty()) return;
  const platform::UniqueHandle snapshot(
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0));
  if (!snapshot.Holds()) return;
  platform::ProcessEntry32W entry;
  for (bool more = platform::Process32FirstW(snapshot.Get(), &entry); more;
       more = platform::Process32NextW(snapshot.Get(), &entry)) {
    if (IsEngineProgramName(entry.szExeFile)) EndIfBelow(entry.th32ProcessID, folder);
  }
}

}  // namespace norvane
