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
#include <vector>

#include "engine/process/command_line.h"
#include "engine/process/output_pumps.h"
#include "engine/tunnel_log.h"
#include "engine/vpn_service.h"
#include "engine/windows_paths.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/toolhelp.h"

namespace {

// The bound of the configuration check, as long as a command's: a core that
// hangs on its check would otherwise hold the connect worker, and a stop
// waiting for it, for ever.
constexpr std::uint32_t kValidationTimeoutMs = 15000;
constexpr std::uint32_t kCheckSliceMs = 100;
constexpr std::uint32_t kKilledValidationWaitMs = 1000;
constexpr std::uint32_t kImagePathCapacity = 520;

using PumpFunction = void (*)(platform::Handle, const char*, std::shared_ptr<OutputTail>);

std::string ProgramFolder(const std::wstring& programPath) {
  return platform::WideToAnsi(ParentPath(programPath));
}

std::string ConfigFileName() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return "vpn_config_" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count()) +
         ".json";
}

// One output pipe of a child: an inheritable write end for the child and a
// read end that stays with this process. Without a pipe the child writes to
// this process's own handle.
struct OutputPipe {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;

  bool Create() {
    if (!platform::CreatePipe(&readEnd, &writeEnd, true)) {
      readEnd = nullptr;
      writeEnd = nullptr;
      return false;
    }
    platform::SetHandleInheritable(readEnd, false);
    return true;
  }
  platform::Handle ChildEnd(std::uint32_t ownDevice) const {
    return writeEnd != nullptr ? writeEnd : platform::GetStdHandle(ownDevice);
  }
  void CloseWriteEnd() {
    if (writeEnd != nullptr) platform::CloseHandle(writeEnd);
    writeEnd = nullptr;
  }
  void CloseBoth() {
    CloseWriteEnd();
    if (readEnd != nullptr) platform::CloseHandle(readEnd);
    readEnd = nullptr;
  }
};

struct PipeMessages {
  const char* stdoutFailed;
  const char* stderrFailed;
};

struct Launched {
  bool created = false;
  std::uint32_t processId = 0;
  // CreateProcessA's error when it failed.
  std::uint32_t error = 0;
};

// Starts the program hidden, in its own folder, with its output on two pipes
// and fills the record; on failure the record stays empty.
Launched LaunchWithPipes(const std::string& commandLine, const std::wstring& programPath,
                         const PipeMessages& messages, ChildProcess* record) {
  OutputPipe out;
  OutputPipe err;
  if (!out.Create()) std::cerr << messages.stdoutFailed << std::endl;
  if (!err.Create()) std::cerr << messages.stderrFailed << std::endl;

  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles | platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  startup.stdInput = platform::GetStdHandle(platform::kStdInputHandle);
  startup.stdOutput = out.ChildEnd(platform::kStdOutputHandle);
  startup.stdError = err.ChildEnd(platform::kStdErrorHandle);
  std::vector<char> line = WritableCommandLine(commandLine);
  const std::string folder = ProgramFolder(programPath);
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow, nullptr,
                                folder.c_str(), startup, &process)) {
    const std::uint32_t error = platform::GetLastError();
    out.CloseBoth();
    err.CloseBoth();
    return {false, 0, error};
  }
  out.CloseWriteEnd();
  err.CloseWriteEnd();
  record->process = process.process;
  record->thread = process.thread;
  record->stdout_read = out.readEnd;
  record->stderr_read = err.readEnd;
  return {true, process.processId, 0};
}

// Hands each read end to a detached pump thread, which owns it from then on.
void StartPumps(ChildProcess* record, PumpFunction pump, const std::shared_ptr<OutputTail>& tail) {
  std::thread(pump, record->stdout_read, "stdout", tail).detach();
  record->stdout_read = nullptr;
  std::thread(pump, record->stderr_read, "stderr", tail).detach();
  record->stderr_read = nullptr;
}

void EndCheck(const platform::ProcessInformation& process) {
  platform::TerminateProcess(process.process, 1);
  platform::WaitForSingleObject(process.process, kKilledValidationWaitMs);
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
CheckEnd WaitForCheck(const platform::ProcessInformation& process,
                      const std::atomic<bool>& stopping) {
  for (std::uint32_t waited = 0; waited < kValidationTimeoutMs; waited += kCheckSliceMs) {
    const bool ended =
        platform::WaitForSingleObject(process.process, kCheckSliceMs) == platform::kWaitObject0;
    if (stopping) {
      if (!ended) EndCheck(process);
      return {std::nullopt, true};
    }
    if (ended) {
      std::uint32_t exitCode = 1;
      if (!platform::GetExitCodeProcess(process.process, &exitCode)) exitCode = 1;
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
  const platform::Handle process = platform::OpenProcess(
      platform::kProcessQueryLimitedInformation | platform::kProcessTerminate, false, processId);
  if (process == nullptr) return;
  std::vector<wchar_t> image(kImagePathCapacity, L'\0');
  std::uint32_t size = kImagePathCapacity;
  if (platform::QueryFullProcessImageNameW(process, 0, image.data(), &size) &&
      LowerCase(std::wstring(image.data(), size)).rfind(lowerFolder, 0) == 0) {
    platform::TerminateProcess(process, 0);
  }
  platform::CloseHandle(process);
}

}  // namespace

bool VpnService::WriteXrayConfigFile(const std::string& config, std::wstring* path) {
  const std::optional<std::wstring> temp = TempFolderPath();
  if (!temp) return false;
  const std::wstring folder = JoinPath(*temp, L"tavilo_vpn");
  if (!CreateFolderTree(folder)) return false;
  *path = JoinPath(folder, platform::AnsiToWide(ConfigFileName()));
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
  std::vector<char> line =
      WritableCommandLine(*program + " run -test -config \"" + configPath + "\"");
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  const std::string folder = ProgramFolder(xray_path_);
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow, nullptr,
                                folder.c_str(), startup, &process)) {
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return false;
  }
  const CheckEnd end = WaitForCheck(process, stopping_);
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);
  if (end.stopped) return false;
  const std::optional<std::uint32_t>& exitCode = end.exitCode;
  if (!exitCode) {
    const std::string message = "Xray config validation timed out after " +
                                std::to_string(kValidationTimeoutMs) + "ms; the check was killed";
    std::cerr << "VPN Service: " << message << std::endl;
    WriteTunnelLog(message);
    return false;
  }
  if (*exitCode == 0) return true;
  const std::string message =
      "Xray config validation failed (exit " + std::to_string(*exitCode) + ")";
  std::cerr << "VPN Service: " << message << std::endl;
  WriteTunnelLog(message);
  return false;
}

bool VpnService::StartXray(const std::string& configPath) {
  const std::lock_guard<std::mutex> lock(process_mutex_);
  xray_process_ = std::make_unique<ChildProcess>();
  const std::optional<std::string> program = QuotedProgramPath(xray_path_);
  if (!program) return false;
  if (!LaunchWithPipes(*program + " -config \"" + configPath + "\"", xray_path_,
                       {"VPN Service: Failed to create Xray stdout pipe",
                        "VPN Service: Failed to create Xray stderr pipe"},
                       xray_process_.get())
           .created) {
    return false;
  }
  xray_output_ = std::make_shared<OutputTail>();
  StartPumps(xray_process_.get(), PumpXrayOutputWithTail, xray_output_);
  return true;
}

bool VpnService::StartTun2Socks(std::uint16_t socksPort) {
  const std::lock_guard<std::mutex> lock(process_mutex_);
  tun2socks_process_ = std::make_unique<ChildProcess>();
  const std::optional<std::string> program = QuotedProgramPath(tun2socks_path_);
  if (!program) return false;
  const std::string commandLine =
      *program + " -device tun://Norvane -proxy socks5://127.0.0.1:" + std::to_string(socksPort) +
      " -loglevel info";
  std::cerr << "VPN Service: Starting Tun2Socks with command: " << commandLine << std::endl;
  const Launched launched = LaunchWithPipes(
      commandLine, tun2socks_path_,
      {"VPN Service: Failed to create stdout pipe", "VPN Service: Failed to create stderr pipe"},
      tun2socks_process_.get());
  if (!launched.created) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << launched.error
              << std::endl
              << "VPN Service: Make sure the application is running as Administrator!" << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << launched.processId
            << ")" << std::endl;
  tun2socks_output_ = std::make_shared<OutputTail>();
  StartPumps(tun2socks_process_.get(), PumpTun2SocksOutputWithTail, tun2socks_output_);
  return true;
}

void VpnService::KillStrayEngineProcesses() {
  std::vector<wchar_t> program(kImagePathCapacity, L'\0');
  const std::uint32_t length =
      platform::GetModuleFileNameW(nullptr, program.data(), kImagePathCapacity);
  if (length == 0 || length >= kImagePathCapacity) return;
  const std::wstring folder = LowerCase(FolderWithSeparator(std::wstring(program.data(), length)));
  if (folder.empty()) return;
  const platform::Handle snapshot =
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0);
  if (!platform::HoldsHandle(snapshot)) return;
  platform::ProcessEntry32W entry;
  for (bool more = platform::Process32FirstW(snapshot, &entry); more;
       more = platform::Process32NextW(snapshot, &entry)) {
    if (IsEngineProgramName(entry.szExeFile)) EndIfBelow(entry.th32ProcessID, folder);
  }
  platform::CloseHandle(snapshot);
}
