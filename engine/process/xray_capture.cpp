/*
 * Runs xray once with stdout and stderr merged into one pipe and waits a bounded time, killing it
 * on timeout. It then collects only what the pipe already holds, without blocking.
 * VpnService::RunXrayCaptured forwards the service's xray path here.
 */
#include "engine/process/xray_capture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/process/command_line.h"
#include "engine/process/launcher.h"
#include "engine/vpn_service.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace norvane {

namespace {

constexpr std::uint32_t kCaptureWaitMs = 800;
constexpr std::uint32_t kReadChunkBytes = 4095;

// Reads only what the pipe already buffers, so a child that is gone or was
// killed never blocks the caller.
std::string DrainBufferedOutput(platform::Handle readEnd) {
  std::string collected;
  std::vector<char> buffer(kReadChunkBytes + 1, '\0');
  std::uint32_t available = 0;
  // PeekNamedPipe reports the buffered byte count. Reading only while that count is positive keeps
  // ReadFile from waiting for more output.
  while (platform::PeekNamedPipe(readEnd, &available) && available > 0) {
    std::uint32_t bytesRead = 0;
    if (!platform::ReadFile(readEnd, buffer.data(), kReadChunkBytes, &bytesRead) ||
        bytesRead == 0) {
      break;
    }
    buffer[bytesRead] = '\0';
    // Appended as a C string, so a NUL byte ends that chunk's text.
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
  ChildLaunch launch;
  launch.commandLine = *program + " " + arguments;
  launch.output = ChildOutput::kMergedPipe;
  const LaunchedChild child = LaunchChild(launch);
  if (!child.started) return false;

  const bool timedOut =
      platform::WaitForSingleObject(child.process.Get(), kCaptureWaitMs) == platform::kWaitTimeout;
  // The pipe is drained even after a kill, so a timed-out run still hands back what was printed
  // before it.
  if (timedOut) platform::TerminateProcess(child.process.Get(), 1);
  *output = DrainBufferedOutput(child.stdoutRead.Get());
  return !timedOut;
}

bool VpnService::RunXrayCaptured(const std::string& arguments, std::string* output) {
  return RunXrayCapturedProcess(xray_path_, arguments, output);
}

}  // namespace norvane
