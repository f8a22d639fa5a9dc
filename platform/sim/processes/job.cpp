// Job objects. A job is an object of the process that made it; the
// processes in it carry its id in their rows, and every process they start
// takes their ids into its own row before it runs, so the table knows the
// whole tree whichever of its processes have ended. Only the kill-on-close
// limit has an effect here: when the job's handle is closed, every process
// of the job that still runs is ended. Windows documents no exit code for
// them; they end with 1. A job whose maker dies with its handle open keeps
// its processes (Windows would close the handle and end them).
#include "platform/job.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Marks every running process of the job as terminated, in one
// transaction, then kills them. A process of the job that starts a child
// after the marking is refused (see AddChildRow), so none escapes. A job
// whose processes have all ended, as most have, costs one read.
void EndJobProcesses(const std::string& job) {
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
  }
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

  const std::string id;
  std::atomic<bool> killOnClose{false};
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
  return result == sim::kTransactionSucceeded || Fail(result);
}

}  // namespace platform
