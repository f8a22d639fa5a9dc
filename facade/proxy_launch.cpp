// The proxy-only session's xray: its configuration prepared, its data files
// found, its launch with its output pumped to standard error, and the watch
// on it.
#include <iomanip>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "engine/process/command_line.h"
#include "engine/process/output_pumps.h"
#include "engine/windows_paths.h"
#include "facade/proxy_config.h"
#include "facade/proxy_service.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr std::uint32_t kStartCheckMs = 500;

// One output pipe of xray; without it xray writes to this process's handle.
struct OutputPipe {
  platform::UniqueHandle readEnd;
  platform::UniqueHandle writeEnd;

  void Create(const char* failure) {
    if (!platform::CreatePipe(readEnd.Put(), writeEnd.Put(), true)) {
      std::cerr << failure << std::endl;
      return;
    }
    platform::SetHandleInheritable(readEnd.Get(), false);
  }
  platform::Handle ChildEnd(std::uint32_t ownDevice) const {
    return writeEnd.Holds() ? writeEnd.Get() : platform::GetStdHandle(ownDevice);
  }
};

}  // namespace

bool ProxyService::StartXrayProcess(const std::string& configPath) {
  const std::wstring xray = XrayPath();
  if (xray.empty() || !PathExists(xray)) return false;
  const std::wstring config = platform::AnsiToWide(configPath);
  const PreparedFile prepared = PrepareConfigFile(config, &session_ports_);
  if (prepared.outcome == PrepareOutcome::kPrepared) {
    std::optional<std::string> api = prepared.insertedApiServer;
    if (const std::optional<std::string> detected = DetectApiAddress(config)) {
      std::cerr << "Detected Xray API address: " << *detected << std::endl;
      api = detected;
    }
    if (api) {
      const std::lock_guard<std::mutex> lock(session_mutex_);
      api_server_ = *api;
    }
  }

  const std::optional<std::string> program = QuotedProgramPath(xray);
  if (!program) return false;
  xray_process_ = std::make_unique<ChildProcess>();
  OutputPipe out;
  OutputPipe err;
  out.Create("Failed to create stdout pipe");
  err.Create("Failed to create stderr pipe");
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdInput = platform::GetStdHandle(platform::kStdInputHandle);
  startup.stdOutput = out.ChildEnd(platform::kStdOutputHandle);
  startup.stdError = err.ChildEnd(platform::kStdErrorHandle);
  std::vector<char> line = WritableCommandLine(*program + " -config \"" + configPath + "\"");
  const std::wstring folder = ParentPath(xray);
  if (const std::optional<std::wstring> assets = FindXrayAssets(xray)) {
    std::cerr << "Found Xray assets at: " << std::quoted(platform::WideToAnsi(*assets))
              << std::endl;
    if (*assets != folder) {
      platform::SetEnvironmentVariableA("XRAY_LOCATION_ASSET",
                                        platform::WideToAnsi(*assets).c_str());
    }
  }
  const std::string folderText = platform::WideToAnsi(folder);
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(nullptr, line.data(), true,
                                platform::kCreateNoWindow | platform::kCreateNewProcessGroup,
                                nullptr, folderText.c_str(), startup, &process)) {
    std::cerr << "Failed to start Xray process. Error: " << platform::GetLastError() << std::endl;
    xray_process_.reset();
    return false;
  }
  xray_process_->process = process.process;
  xray_process_->thread = process.thread;
  for (auto [pipe, name] : {std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
    pipe->writeEnd.Reset();
    if (pipe->readEnd.Holds()) std::thread(PumpXrayOutput, pipe->readEnd.Release(), name).detach();
  }
  platform::Sleep(kStartCheckMs);
  if (xray_process_->IsRunning()) return true;
  xray_process_->Close();
  xray_process_.reset();
  return false;
}

bool ProxyService::XrayRuns() {
  return xray_process_ && xray_process_->IsRunning();
}
