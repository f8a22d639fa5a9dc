/*
 * Runs one watcher thread per IoDeadline that sleeps on the condition variable while disarmed.
 * Once armed, it wakes at most every kPoll to compare the time with the deadline and to read the
 * stop flag. When either has tripped, it cancels the owner thread's synchronous I/O through a
 * duplicated handle, and it repeats that every kPoll until Disarm.
 */
#include "service/ipc/io_deadline.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/sync.h"

namespace norvane::ipc {

namespace {

// How often a stop flag is looked at, and a cancellation repeated until the
// watched call has seen it (one made between two calls cancels nothing).
constexpr auto kPoll = std::chrono::milliseconds(20);
// A year, far longer than any pipe wait, so that only the stop flag ends an ArmForStop wait in
// practice.
constexpr auto kUntilStopped = std::chrono::hours(24 * 365);

}  // namespace

IoDeadline::IoDeadline() {
  // GetCurrentThread is a pseudo-handle meaning whichever thread uses it, so a real handle to the
  // constructing thread is duplicated for the watcher.
  platform::DuplicateHandle(platform::GetCurrentProcess(), platform::GetCurrentThread(),
                            platform::GetCurrentProcess(), thread_.Put(),
                            platform::kThreadTerminate, false, 0);
  watcher_ = std::thread(&IoDeadline::Run, this);
}

IoDeadline::~IoDeadline() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

void IoDeadline::Arm(std::chrono::milliseconds limit, const std::atomic<bool>* stopFlag) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    deadline_ = Clock::now() + limit;
    stopFlag_ = stopFlag;
  }
  changed_.notify_all();
}

void IoDeadline::ArmForStop(const std::atomic<bool>* stopFlag) {
  Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kUntilStopped), stopFlag);
}

void IoDeadline::Disarm() {
  const std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
}

void IoDeadline::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ended_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    Clock::duration pause = kPoll;
    if (now >= deadline_ || (stopFlag_ != nullptr && stopFlag_->load())) {
      platform::CancelSynchronousIo(thread_.Get());
    } else {
      pause = std::min<Clock::duration>(kPoll, deadline_ - now);
    }
    changed_.wait_for(lock, pause);
  }
}

}  // namespace norvane::ipc
