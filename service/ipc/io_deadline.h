// A time limit on the synchronous I/O of one thread: once the armed limit
// runs out, or the stop flag it was armed with is set, the thread's blocked
// read, write, flush or wait is cancelled (CancelSynchronousIo) and fails
// with ERROR_OPERATION_ABORTED, so that a silent or slow peer of a pipe
// cannot hold that thread. Nothing is cancelled while it is disarmed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/handle.h"

namespace norvane::ipc {

class IoDeadline {
 public:
  // Watches the I/O of the calling thread.
  IoDeadline();
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // Until Disarm: cancel once the limit from now has run out, or, with a
  // stop flag, as soon as it is set.
  void Arm(std::chrono::milliseconds limit, const std::atomic<bool>* stopFlag = nullptr);
  // Cancel only once the stop flag is set.
  void ArmForStop(const std::atomic<bool>* stopFlag);
  void Disarm();

 private:
  using Clock = std::chrono::steady_clock;

  void Run();

  platform::UniqueHandle thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool ended_ = false;
  Clock::time_point deadline_;
  const std::atomic<bool>* stopFlag_ = nullptr;
  std::thread watcher_;
};

}  // namespace norvane::ipc
