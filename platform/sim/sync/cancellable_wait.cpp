// Each thread that waits in synchronous I/O has a waiter: an eventfd that a
// cancelling thread writes to, and whether a wait is under way, so that a
// cancellation reaches only a wait that is pending, as on Windows.
#include "cancellable_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace platform::sim::detail {

namespace {

// The eventfd is non-blocking so that Drain ends once the counter is empty; fd is -1 when eventfd
// fails, which the destructor checks. The waiting and cancelled flags are read and written only
// under mutex.
struct Waiter {
  Waiter() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waiter() {
    if (fd >= 0) ::close(fd);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  const int fd;
  std::mutex mutex;
  bool waiting = false;
  bool cancelled = false;
};

// Waiters are held by shared_ptr, so a cancelling thread that got one from Find keeps it alive
// even if the waiting thread ends and removes its entry meanwhile.
class Waiters {
 public:
  std::shared_ptr<Waiter> Find(pid_t thread) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiters_.find(thread);
    return found == waiters_.end() ? nullptr : found->second;
  }
  void Add(pid_t thread, std::shared_ptr<Waiter> waiter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiters_[thread] = std::move(waiter);
  }
  void Remove(pid_t thread) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(thread);
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, std::shared_ptr<Waiter>> waiters_;
};

// Allocated once and never freed, so ThreadWaiter destructors that run as threads or the program
// end can still reach it.
Waiters& AllWaiters() {
  static Waiters* waiters = new Waiters;
  return *waiters;
}

// Registered on the thread's first wait, unregistered when it ends.
class ThreadWaiter {
 public:
  ThreadWaiter() : thread_(::gettid()), waiter_(std::make_shared<Waiter>()) {
    AllWaiters().Add(thread_, waiter_);
  }
  ~ThreadWaiter() { AllWaiters().Remove(thread_); }
  ThreadWaiter(const ThreadWaiter&) = delete;
  ThreadWaiter& operator=(const ThreadWaiter&) = delete;

  Waiter& Get() { return *waiter_; }

 private:
  const pid_t thread_;
  const std::shared_ptr<Waiter> waiter_;
};

// Each thread's waiter is made, and registered, on that thread's first call.
Waiter& OwnWaiter() {
  thread_local ThreadWaiter waiter;
  return waiter.Get();
}

// Reading an eventfd returns its counter and resets it to zero; the loop stops when read fails
// with the counter empty.
void Drain(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

// Under the lock the wait is marked as under way, a cancellation left from an earlier wait is
// cleared and stale eventfd counts are drained, so only a cancellation made during this wait ends
// it. After poll, a cancellation wins over readiness or a time-out.
IoWait WaitForDescriptor(int fd, short events, int timeoutMs) {
  Waiter& waiter = OwnWaiter();
  {
    const std::lock_guard<std::mutex> lock(waiter.mutex);
    waiter.waiting = true;
    waiter.cancelled = false;
    Drain(waiter.fd);
  }
  pollfd watched[2] = {{fd, events, 0}, {waiter.fd, POLLIN, 0}};
  int result;
  do {
    result = ::poll(watched, 2, timeoutMs);
  } while (result < 0 && errno == EINTR);
  // errno is saved before the lock is taken so that kFailed reports poll's error.
  const int pollError = errno;
  const std::lock_guard<std::mutex> lock(waiter.mutex);
  waiter.waiting = false;
  if (waiter.cancelled) {
    waiter.cancelled = false;
    return IoWait::kCancelled;
  }
  if (result < 0) {
    errno = pollError;
    return IoWait::kFailed;
  }
  return result == 0 ? IoWait::kTimedOut : IoWait::kReady;
}

// False both for a thread that has never waited and for one between waits. The flag is set and the
// eventfd written while holding the waiter's mutex, so the waiting thread cannot clear waiting in
// between.
bool CancelThreadWait(pid_t threadId) {
  const std::shared_ptr<Waiter> waiter = AllWaiters().Find(threadId);
  if (!waiter) return false;
  const std::lock_guard<std::mutex> lock(waiter->mutex);
  if (!waiter->waiting) return false;
  waiter->cancelled = true;
  const std::uint64_t one = 1;
  while (::write(waiter->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

pid_t CurrentThreadId() {
  return ::gettid();
}

}  // namespace platform::sim::detail
