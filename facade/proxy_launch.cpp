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

void ProxyService::PrepareXrayConfig(const std::wstring& config) {
  const PreparedFile prepared = PrepareConfigFile(config, &session_ports_);
  // Only an API this xray serves is asked: the one the preparation
  // inserted, or the one the file names, never a default port some other
  // program may hold.
  std::optional<std::string> api;
  std::string apiTag = "api";
  if (prepared.outcome != PrepareOutcome::kPortOutOfRange) {
    api = prepared.insertedApiServer;
    if (const std::optional<std::string> text = ReadTextFile(config)) {
      apiTag = DetectApiTag(*text);
      if (const std::optional<std::string> detected = DetectApiAddressInText(*text)) {
        std::cerr << "Detected Xray API address: " << *detected << std::endl;
        api = detected;
      }
    }
  }
  {
    const std::lock_guard<std::mutex> lock(session_mutex_);
    api_server_ = api.value_or(std::string());
    api_tag_ = apiTag;
  }
}

bool ProxyService::StartXrayProcess(const std::string& configPath) {
  const std::wstring xray = XrayPath();
  if (xray.empty() || !PathExists(xray)) return false;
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
  // Nothing of the session outlives this process, also when it is killed.
  launch.ownJob = true;
  LaunchedChild child = LaunchChild(launch);
  if (!child.started) {
    std::cerr << "Failed to start Xray process. Error: " << child.error << std::endl;
    xray_process_.reset();
    return false;
  }
  xray_job_ = std::move(child.job);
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
