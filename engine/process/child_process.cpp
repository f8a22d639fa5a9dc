/*
 * Ends a child process and releases its handles. Terminate kills at once and waits briefly; Close
 * gives the process a grace period first. Both clear the process, thread and job before the pipe
 * read ends, and each handle is set to nullptr so a second call finds nothing left to release.
 */
#include "engine/process/child_process.h"

#include <cstdint>

#include "platform/process.h"

namespace norvane {

namespace {

constexpr std::uint32_t kTerminateWaitMs = 80;
constexpr std::uint32_t kGraceMs = 1500;
constexpr std::uint32_t kAfterKillWaitMs = 3000;

void CloseAndClear(platform::Handle& handle) {
  // The handle is cleared even when it held nothing closable, so a later call skips it.
  if (platform::HoldsHandle(handle)) platform::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool ChildProcess::IsRunning() const {
  if (!platform::HoldsHandle(process)) return false;
  std::uint32_t exitCode = 0;
  // A failed exit-code query counts as not running.
  return platform::GetExitCodeProcess(process, &exitCode) && exitCode == platform::kStillActive;
}

void ChildProcess::Terminate() {
  // A non-null handle that HoldsHandle rejects is not killed, but it is still cleared with the
  // thread and job.
  if (process != nullptr) {
    if (platform::HoldsHandle(process)) {
      platform::TerminateProcess(process, 0);
      // The wait is capped at 80 ms, so this returns quickly even if the process has not died yet.
      platform::WaitForSingleObject(process, kTerminateWaitMs);
    }
    CloseProcessAndThread();
  }
  CloseReadEnds();
}

void ChildProcess::Close() {
  if (process != nullptr) {
    if (platform::HoldsHandle(process) &&
        platform::WaitForSingleObject(process, kGraceMs) != platform::kWaitObject0) {
      platform::TerminateProcess(process, 0);
      platform::WaitForSingleObject(process, kAfterKillWaitMs);
    }
    CloseProcessAndThread();
  }
  CloseReadEnds();
}

void ChildProcess::CloseProcessAndThread() {
  CloseAndClear(process);
  CloseAndClear(thread);
  // The job is reset after the process and thread handles are closed.
  job.Reset();
}

void ChildProcess::CloseReadEnds() {
  if (stdout_read != nullptr) CloseAndClear(stdout_read);
  if (stderr_read != nullptr) CloseAndClear(stderr_read);
}

}  // namespace norvane
