// The proxy-only session's xray: its configuration prepared, its data files
// found, its launch with its output pumped to standard error, and the watch
// on it.
#include <iomanip>
#include <iostream>
#include <memory>
#include <thread>

#include "engine/process/command_line.h"
#include "engine/process/launcher.h"
#include "engine/process/output_pumps.h"
#include "engine/windows_paths.h"
#include "facade/proxy_config.h"
#include "facade/proxy_service.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"

namespace norvane {

namespace {

constexpr std::uint32_t kStartCheckMs = 500;

}  // namespace

bool ProxyService::StartXrayProcess(const std::string& configPath) {
  const std::wstring xray = XrayPath();
  if (xray.empty() || !PathExists(xray)) return false;
  const std::wstring config = platform::AnsiToWide(configPath);
  const PreparedFile prepared = PrepareConfigFile(config, &session_ports_);
  // A file that could not be rewritten still names the configuration's own
  // API, if any.
  if (prepared.outcome != PrepareOutcome::kPortOutOfRange) {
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
  const std::wstring folder = ParentPath(xray);
  if (const std::optional<std::wstring> assets = FindXrayAssets(xray)) {
    std::cerr << "Found Xray assets at: " << std::quoted(platform::WideToAnsi(*assets))
              << std::endl;
    if (*assets != folder) {
      platform::SetEnvironmentVariableA("XRAY_LOCATION_ASSET",
                                        platform::WideToAnsi(*assets).c_str());
    }
  }
  ChildLaunch launch;
  launch.commandLine = *program + " -config \"" + configPath + "\"";
  launch.folder = folder;
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailed = "Failed to create stdout pipe";
  launch.stderrPipeFailed = "Failed to create stderr pipe";
  launch.newProcessGroup = true;
  LaunchedChild child = LaunchChild(launch);
  if (!child.started) {
    std::cerr << "Failed to start Xray process. Error: " << child.error << std::endl;
    xray_process_.reset();
    return false;
  }
  xray_process_ = std::make_unique<ChildProcess>();
  xray_process_->process = child.process.Release();
  xray_process_->thread = child.thread.Release();
  for (auto [readEnd, name] :
       {std::pair{&child.stdoutRead, "stdout"}, std::pair{&child.stderrRead, "stderr"}}) {
    if (readEnd->Holds()) std::thread(PumpXrayOutput, readEnd->Release(), name).detach();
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

}  // namespace norvane
