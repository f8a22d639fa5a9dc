// Job objects. A job is an object of the process that made it; the
// processes in it carry its id in their rows, and every process they start
// takes their ids into its own row before it runs, so the table knows the
// whole tree whichever of its processes have ended. Only the kill-on-close
// limit has an effect here: when the job's handle is closed, every process
// of the job that still runs is ended. Windows documents no exit code for
// them; they end with 1. Windows closes a process's handles when it ends,
// however it ends: a watcher (programs/job_watch) holds a pipe whose only
// writer is the job's maker, and ends the job's processes once the pipe
// reports the maker's end.
#include "platform/job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "process_handles.h"
#include "process_rows.h"
#include "sim_internal.h"

namespace platform {

namespace sim::detail {

namespace {

constexpr std::uint32_t kProcessSetQuota = 0x0100;
constexpr std::uint32_t kJobCloseExitCode = 1;

// Ends the process if the id still names it.
void KillProcess(const Owner& process) {
  const int pidfd = PidFd(static_cast<pid_t>(process.pid));
  if (pidfd < 0) return;
  const std::optional<LinuxProcessState> state = ReadLinuxProcessState(process.pid);
  if (state && state->owner == process) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

bool RunsInJob(const ProcessRow& row, const std::string& job) {
  return std::find(row.jobs.begin(), row.jobs.end(), job) != row.jobs.end() && row.running &&
         IsAlive(row.process);
}

}  // namespace

}  // namespace sim::detail

namespace sim {

// Marks every running process of the job as terminated, in one
// transaction, then kills them. A process of the job that starts a child
// after the marking is refused (see AddChildRow), so none escapes. A job
// whose processes have all ended, as most have, costs one read.
void EndJobProcesses(const std::string& job) {
  using detail::KillProcess;
  using detail::kJobCloseExitCode;
  using detail::RunsInJob;
  const ProcessTable table = Read<ProcessTable>();
  const auto inJob = [&](const ProcessRow& row) { return RunsInJob(row, job); };
  if (std::none_of(table.rows.begin(), table.rows.end(), inJob)) return;
  std::vector<Owner> ended;
  Transact([&](Transaction& transaction) {
    for (ProcessRow& row : transaction.Get<ProcessTable>().rows) {
      if (!inJob(row)) continue;
      if (!row.terminateCode) row.terminateCode = kJobCloseExitCode;
      ended.push_back(row.process);
    }
    return kTransactionSucceeded;
  });
  for (const Owner& process : ended) KillProcess(process);
}

}  // namespace sim

namespace sim::detail {

namespace {

// Starts the watcher of the job on the read end of a new pipe; the write
// end, or -1 when the watcher could not start. The watcher leaves at once,
// its own child watching, so that it is reaped here and now.
int StartJobWatch(const std::string& job) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
  std::string program = NORVANE_SIM_JOB_WATCH;
  std::string id = job;
  char* argv[] = {program.data(), id.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  if (error != 0) {
    ::close(ends[1]);
    return -1;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ends[1];
}

std::string NewJobId() {
  static std::atomic<std::uint32_t> made{0};
  return FormatOwner(CurrentOwner()) + "#" + std::to_string(++made);
}

std::shared_ptr<JobRecord> LookupJob(Handle job) {
  const std::optional<KernelObject> object = LookupHandle(job);
  if (!object) return nullptr;
  if (object->kind != KernelObject::Kind::kJob) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  return object->job;
}

}  // namespace

// Goes with the job's last handle.
struct JobRecord {
  JobRecord() : id(NewJobId()) {}
  ~JobRecord() {
    if (killOnClose) EndJobProcesses(id);
    if (watch >= 0) ::close(watch);
  }
  // Watches the maker's end once the job has a process to end.
  void Watch() {
    std::lock_guard<std::mutex> lock(watchMutex);
    if (watch < 0 && killOnClose) watch = StartJobWatch(id);
  }
  // A job that no longer ends its processes stands its watcher down.
  void StopWatching() {
    std::lock_guard<std::mutex> lock(watchMutex);
    if (watch < 0) return;
    const char standDown = 's';
    while (::write(watch, &standDown, 1) < 0 && errno == EINTR) {
    }
    ::close(watch);
    watch = -1;
  }
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

  const std::string id;
  std::atomic<bool> killOnClose{false};
  std::mutex watchMutex;
  int watch = -1;
};

}  // namespace sim::detail

using sim::detail::Fail;
using sim::detail::JobRecord;
using sim::detail::KernelObject;

Handle CreateJobObjectW() {
  if (const auto fault = sim::InjectedFault("CreateJobObjectW", "")) {
    Fail(*fault);
    return nullptr;
  }
  KernelObject object;
  object.kind = KernelObject::Kind::kJob;
  object.job = std::make_shared<JobRecord>();
  return sim::detail::AddHandle(std::move(object));
}

bool SetInformationJobObject(Handle job, const JobObjectExtendedLimitInformation& information) {
  const std::shared_ptr<JobRecord> record = sim::detail::LookupJob(job);
  if (!record) return false;
  if (const auto fault = sim::InjectedFault("SetInformationJobObject", "")) return Fail(*fault);
  record->killOnClose =
      (information.BasicLimitInformation.LimitFlags & kJobObjectLimitKillOnJobClose) != 0;
  if (record->killOnClose) {
    record->Watch();
  } else {
    record->StopWatching();
  }
  return true;
}

bool AssignProcessToJobObject(Handle job, Handle process) {
  const std::shared_ptr<JobRecord> record = sim::detail::LookupJob(job);
  if (!record) return false;
  const std::shared_ptr<sim::detail::ProcessRecord> target =
      sim::detail::LookupProcess(process, sim::detail::kProcessSetQuota | kProcessTerminate, false);
  if (!target) return false;
  if (const auto fault = sim::InjectedFault("AssignProcessToJobObject", "")) return Fail(*fault);
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    sim::ProcessRow* row = transaction.Get<sim::ProcessTable>().Find(target->owner);
    if (row == nullptr || !row->running || !sim::IsAlive(row->process)) {
      return kErrorAccessDenied;
    }
    if (std::find(row->jobs.begin(), row->jobs.end(), record->id) == row->jobs.end()) {
      row->jobs.push_back(record->id);
    }
    return sim::kTransactionSucceeded;
  });
  if (result != sim::kTransactionSucceeded) return Fail(result);
  record->Watch();
  return true;
}

}  // namespace platform
