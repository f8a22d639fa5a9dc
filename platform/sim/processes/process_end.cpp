// How a process ended, and waiting for it.
#include "process_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "process_rows.h"
#include "sim_internal.h"

namespace platform::sim::detail {

namespace {

constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
constexpr std::uint32_t kAbortExitCode = 3;

// A Linux process's end: its exit status, or the signal that killed it.
struct LinuxEnd {
  bool exited = false;
  int value = 0;
};

LinuxEnd EndOfWaitStatus(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::uint32_t SignalExitCode(int signal) {
  if (signal == SIGSEGV || signal == SIGBUS) return kStatusAccessViolation;
  if (signal == SIGABRT) return kAbortExitCode;
  return 1;
}

// The Windows exit code of a process from its row and what Linux reported
// (nothing when its end was collected elsewhere). An ExitProcess recorded
// before anything else wins, then a TerminateProcess that reached it running.
std::uint32_t WindowsExitCode(const ProcessRow* row, const std::optional<LinuxEnd>& end) {
  if (row != nullptr && !row->running) return row->exitCode;
  if (row != nullptr && row->terminateCode) return *row->terminateCode;
  if (!end) return 1;
  return end->exited ? static_cast<std::uint32_t>(end->value) : SignalExitCode(end->value);
}

// Writes the final code into the row, and returns it.
std::uint32_t RecordEnd(const Owner& process, const std::optional<LinuxEnd>& end) {
  std::uint32_t code = WindowsExitCode(nullptr, end);
  sim::Transact([&](Transaction& transaction) {
    ProcessRow* row = transaction.Get<ProcessTable>().Find(process);
    code = WindowsExitCode(row, end);
    if (row != nullptr) {
      row->running = false;
      row->exitCode = code;
    }
    return sim::kTransactionSucceeded;
  });
  return code;
}

// The code of a child that has ended, recorded and reaped; nothing while it
// runs.
std::optional<std::uint32_t> CollectChild(const Owner& child) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  // ECHILD: something else in this process collected the child; only its
  // row may still tell.
  if (result < 0) return RecordEnd(child, std::nullopt);
  if (info.si_pid == 0) return std::nullopt;
  const LinuxEnd end{info.si_code == CLD_EXITED, info.si_status};
  const std::uint32_t code = RecordEnd(child, end);
  while (::waitpid(static_cast<pid_t>(child.pid), nullptr, 0) < 0 && errno == EINTR) {
  }
  return code;
}

bool PidfdSignalled(int pidfd) {
  pollfd watched{pidfd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

// The code of another process that has ended: its zombie's status is read
// before its row, since its parent records the code before it reaps.
std::optional<std::uint32_t> EndOfOtherProcess(const ProcessRecord& record) {
  const bool ended = record.pidfd >= 0 ? PidfdSignalled(record.pidfd) : !sim::IsAlive(record.owner);
  if (!ended) return std::nullopt;
  std::optional<LinuxEnd> end;
  const auto state = sim::detail::ReadLinuxProcessState(record.owner.pid);
  if (state && state->owner == record.owner && state->Zombie()) {
    end = EndOfWaitStatus(state->waitStatus);
  }
  ProcessTable table = sim::Read<ProcessTable>();
  return WindowsExitCode(table.Find(record.owner), end);
}

}  // namespace

// The record's mutex is held, so a child cannot be reaped, and its id
// reused, under another caller's feet.
bool EndedLocked(ProcessRecord& record) {
  if (record.ended) return true;
  const std::optional<std::uint32_t> code =
      record.child ? CollectChild(record.owner) : EndOfOtherProcess(record);
  if (!code) return false;
  record.ended = true;
  record.exitCode = *code;
  return true;
}

namespace {

bool HasEnded(ProcessRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return EndedLocked(record);
}

// Children whose every handle was closed before they ended. Windows forgets
// them; here they are reaped when the next process is created.
class AbandonedChildren {
 public:
  void Add(const Owner& child) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.push_back(child);
  }

  void Reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(children_, [](const Owner& child) { return CollectChild(child).has_value(); });
  }

 private:
  std::mutex mutex_;
  std::vector<Owner> children_;
};

// Never destroyed: handles still open at exit release their records after
// other statics are gone.
AbandonedChildren& Abandoned() {
  static AbandonedChildren* children = new AbandonedChildren;
  return *children;
}

// Takes one of this process's holds off the row; a row whose process has
// ended goes with its last holder.
void ReleaseRow(const Owner& process) {
  const Owner self = CurrentOwner();
  Transact([&](Transaction& transaction) {
    std::vector<ProcessRow>& rows = transaction.Get<ProcessTable>().rows;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& candidate) {
      return candidate.process == process;
    });
    if (row == rows.end()) return kTransactionSucceeded;
    const auto held = std::find(row->holders.begin(), row->holders.end(), self);
    if (held != row->holders.end()) row->holders.erase(held);
    if (row->holders.empty() && !IsAlive(process)) rows.erase(row);
    return kTransactionSucceeded;
  });
}

void SleepUntilExitOrTimeout(const ProcessRecord& record, int timeoutMs) {
  if (record.pidfd >= 0) {
    pollfd watched{record.pidfd, POLLIN, 0};
    ::poll(&watched, 1, timeoutMs);
    return;
  }
  const int slice = 2;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(timeoutMs < 0 ? slice : std::min(timeoutMs, slice)));
}

}  // namespace

std::uint32_t WaitForProcess(ProcessRecord& record, std::uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (HasEnded(record)) return kWaitObject0;
    int timeoutMs = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kWaitTimeout;
      timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    SleepUntilExitOrTimeout(record, timeoutMs);
  }
}

void ReapAbandonedChildren() {
  Abandoned().Reap();
}

ProcessRecord::~ProcessRecord() {
  if (pidfd >= 0) ::close(pidfd);
  if (child && !ended) Abandoned().Add(owner);
  if (holder) ReleaseRow(owner);
}

}  // namespace platform::sim::detail
