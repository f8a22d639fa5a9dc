#include "engine/process/xray_capture.h"

#include "engine/vpn_service.h"

#include "engine/process/command_line.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"

namespace {

constexpr std::uint32_t kCaptureWaitMs = 800;
constexpr std::uint32_t kReadChunkBytes = 4095;

// Reads only what the pipe already buffers, so a child that is gone or was
// killed never blocks the caller.
std::string DrainBufferedOutput(platform::Handle readEnd) {
  std::string collected;
  std::vector<char> buffer(kReadChunkBytes + 1, '\0');
  std::uint32_t available = 0;
  while (platform::PeekNamedPipe(readEnd, &available) && available > 0) {
    std::uint32_t bytesRead = 0;
    if (!platform::ReadFile(readEnd, buffer.data(), kReadChunkBytes, &bytesRead) ||
        bytesRead == 0) {
      break;
    }
    buffer[bytesRead] = '\0';
    collected.append(buffer.data());
  }
  return collected;
}

}  // namespace

bool RunXrayCapturedProcess(const std::wstring& xrayPath, const std::string& arguments,
                            std::string* output) {
  if (xrayPath.empty()) return false;
  const std::optional<std::string> program = QuotedProgramPath(xrayPath);
  if (!program) return false;
  std::vector<char> commandLine = WritableCommandLine(*program + " " + arguments);

  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  if (!platform::CreatePipe(&readEnd, &writeEnd, true)) return false;
  platform::SetHandleInheritable(readEnd, false);

  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles | platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  startup.stdInput = nullptr;
  startup.stdOutput = writeEnd;
  startup.stdError = writeEnd;
  platform::ProcessInformation process;
  if (!platform::CreateProcessA(nullptr, commandLine.data(), true, platform::kCreateNoWindow,
                                nullptr, nullptr, startup, &process)) {
    platform::CloseHandle(readEnd);
    platform::CloseHandle(writeEnd);
    return false;
  }
  platform::CloseHandle(writeEnd);

  const bool timedOut =
      platform::WaitForSingleObject(process.process, kCaptureWaitMs) == platform::kWaitTimeout;
  if (timedOut) platform::TerminateProcess(process.process, 1);

  std::string collected = DrainBufferedOutput(readEnd);
  platform::CloseHandle(readEnd);
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);
  *output = std::move(collected);
  return !timedOut;
}

bool VpnService::RunXrayCaptured(const std::string& arguments, std::string* output) {
  return RunXrayCapturedProcess(xray_path_, arguments, output);
}
