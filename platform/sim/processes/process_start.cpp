// Starting the child: it is forked with everything prepared and waits until
// its row is in the table before it runs its program.
#include "process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/sim/command_line.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/text.h"
#include "process_end.h"
#include "process_handles.h"
#include "process_rows.h"
#include "program_search.h"
#include "sim_internal.h"

namespace platform::sim::detail {

namespace {

// The byte that lets a waiting child go on to its program.
constexpr char kGo = 'g';

[[noreturn]] void ReportExecFailure(int errorFd, int error) {
  while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from 3 on but the kept ones (sorted).
void CloseAllBut(const std::vector<int>& kept) {
  unsigned from = 3;
  for (const int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0u, 0);
}

// Whether a child gets the inheritable descriptor.
bool Inherits(const InheritedDescriptors& inherited, int fd) {
  return inherited.all || std::binary_search(inherited.listed.begin(), inherited.listed.end(), fd);
}

// A descriptor number from its /proc/self/fd entry; -1 for "." and "..".
int DescriptorOfEntry(const char* name) {
  int fd = 0;
  for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
  return *name == '\0' && fd > 0 ? fd : -1;
}

// What the kernel's getdents64 returns, entry by entry.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Closes what the child must not hold while it waits: every descriptor that
// its program would not get (all closed on exec, and every one it does not
// inherit), but the standard three, those planned to take their
// place and its own two ends. Otherwise it could keep another thread's hold
// on the machine lock, or the end of its own gate or of a sibling's, that
// tells a child its parent has gone. Async-signal-safe, as the child may
// call nothing else.
void CloseForeignDescriptors(const ExecArguments& exec, const StdPlan& plan, int gateFd,
                             int errorFd) {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  const auto kept = [&](int fd) {
    return fd <= STDERR_FILENO || fd == folder || fd == gateFd || fd == errorFd ||
           fd == plan.fds[0] || fd == plan.fds[1] || fd == plan.fds[2];
  };
  alignas(DirectoryEntry) char buffer[4096];
  for (;;) {
    const long filled = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (filled <= 0) break;
    for (long at = 0; at < filled;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      const int fd = DescriptorOfEntry(entry->name);
      if (fd < 0 || kept(fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && ((flags & FD_CLOEXEC) != 0 || !Inherits(exec.inherited, fd))) ::close(fd);
    }
  }
  ::close(folder);
}

// Runs in the forked child: async-signal-safe calls only. A parent that goes
// away without letting it go leaves it nothing to run. Unless it inherits
// every inheritable descriptor, it keeps only the kept ones.
[[noreturn]] void ExecChild(const ExecArguments& exec, const StdPlan& plan,
                            const std::vector<int>& kept, int gateFd, int errorFd) {
  CloseForeignDescriptors(exec, plan, gateFd, errorFd);
  char go = 0;
  ssize_t count;
  do {
    count = ::read(gateFd, &go, 1);
  } while (count < 0 && errno == EINTR);
  if (count != 1 || go != kGo) ::_exit(127);
  ::close(gateFd);
  // Copied out of the way first, so that moving one into place cannot
  // overwrite another that is still to be moved.
  int moved[3] = {-1, -1, -1};
  for (int slot = 0; slot < 3; ++slot) {
    if (plan.fds[slot] < 0) continue;
    moved[slot] = ::fcntl(plan.fds[slot], F_DUPFD_CLOEXEC, 3);
    if (moved[slot] < 0) ReportExecFailure(errorFd, errno);
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (moved[slot] >= 0 && ::dup2(moved[slot], slot) < 0) ReportExecFailure(errorFd, errno);
  }
  if (!exec.inherited.all) CloseAllBut(kept);
  if (*exec.folder != '\0' && ::chdir(exec.folder) != 0) ReportExecFailure(errorFd, errno);
  if (exec.newProcessGroup && ::setpgid(0, 0) != 0) ReportExecFailure(errorFd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(exec.program, exec.argv.data(), exec.envp.data());
  ReportExecFailure(errorFd, errno);
}

// A forked child that waits to be let go, with the pipes that tie it to us.
class WaitingChild {
 public:
  WaitingChild(const ExecArguments& exec, const StdPlan& plan) {
    // A socket for the gate: sending to a child that was killed meanwhile
    // fails instead of raising SIGPIPE.
    int gate[2];
    int error[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
      sim::detail::FailFromErrno();
      return;
    }
    if (::pipe2(error, O_CLOEXEC) != 0) {
      sim::detail::FailFromErrno();
      ::close(gate[0]);
      ::close(gate[1]);
      return;
    }
    // Besides what it inherits, the child keeps the end that reports a failed
    // exec until the exec closes it.
    std::vector<int> kept = exec.inherited.listed;
    kept.insert(std::upper_bound(kept.begin(), kept.end(), error[1]), error[1]);
    pid_ = ::fork();
    if (pid_ == 0) ExecChild(exec, plan, kept, gate[0], error[1]);
    const int forkError = errno;
    ::close(gate[0]);
    ::close(error[1]);
    gate_ = gate[1];
    error_ = error[0];
    if (pid_ < 0) Fail(sim::detail::ErrorFromErrno(forkError));
  }

  ~WaitingChild() {
    if (gate_ >= 0) ::close(gate_);
    if (error_ >= 0) ::close(error_);
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t Pid() const { return pid_; }

  // Lets the child run its program, without waiting for its exec.
  void LetGo() {
    ssize_t count;
    do {
      count = ::send(gate_, &kGo, 1, MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
  }

  // Lets the child run its program; false, with the last error set and the
  // child gone, when the exec failed.
  bool Release() {
    LetGo();
    ssize_t count;
    int execError = 0;
    do {
      count = ::read(error_, &execError, sizeof execError);
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<ssize_t>(sizeof execError)) return true;
    Reap();
    return Fail(sim::detail::ErrorFromErrno(execError));
  }

  // Ends a child that is not to run.
  void Discard() {
    ::kill(pid_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_ = -1;
  int gate_ = -1;
  int error_ = -1;
};

// Puts the child's row, with our identity or the one given and our jobs,
// into the table (registering ours first); a Windows error when the machine
// cannot take it. A process that is being terminated starts nothing: a
// child it started now would escape the end of its jobs.
std::uint32_t AddChildRow(const Owner& child, const std::wstring& image,
                          const std::optional<sim::Identity>& identity) {
  return sim::Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    const ProcessRow parent = sim::detail::OwnRow(table);
    if (parent.terminateCode) return kErrorAccessDenied;
    ProcessRow row;
    row.process = child;
    row.parent = parent.process;
    row.image = image;
    row.identity = identity.value_or(parent.identity);
    row.holders.push_back(parent.process);
    row.jobs = parent.jobs;
    table.rows.push_back(std::move(row));
    return sim::kTransactionSucceeded;
  });
}

void RemoveRow(const Owner& process) {
  sim::Transact([&](Transaction& transaction) {
    std::erase_if(transaction.Get<ProcessTable>().rows,
                  [&](const ProcessRow& row) { return row.process == process; });
    return sim::kTransactionSucceeded;
  });
}

// Starts the child and gives it its row; its owner, or nothing with the last
// error set. A child to be started suspended stays at its gate, and
// *suspended lets it go.
std::optional<Owner> Spawn(const ExecArguments& exec, const StdPlan& plan,
                           const std::wstring& image, const std::optional<sim::Identity>& identity,
                           std::function<void()>* suspended) {
  const auto child = std::make_shared<WaitingChild>(exec, plan);
  if (child->Pid() < 0) return std::nullopt;
  const std::optional<sim::detail::LinuxProcessState> state =
      sim::detail::ReadLinuxProcessState(static_cast<std::uint32_t>(child->Pid()));
  const std::uint32_t added =
      state ? AddChildRow(state->owner, image, identity) : sim::detail::kErrorGenFailure;
  if (added != sim::kTransactionSucceeded) {
    child->Discard();
    Fail(added);
    return std::nullopt;
  }
  if (suspended != nullptr) {
    // An exec that fails once the child is let go ends the child, as a
    // program that cannot load ends.
    *suspended = [child] { child->LetGo(); };
    return state->owner;
  }
  if (!child->Release()) {
    RemoveRow(state->owner);
    return std::nullopt;
  }
  return state->owner;
}

}  // namespace

bool StartProcess(const char* call, const std::optional<std::wstring>& applicationName,
                  const CommandLine& line, bool inheritHandles, std::uint32_t creationFlags,
                  const char* environment, const char* currentDirectory,
                  const StartupInfo& startupInfo, ProcessInformation* processInformation,
                  const std::optional<Identity>& identity) {
  if (const auto fault = sim::InjectedFault(call, sim::Utf8FromWide(line.wide))) {
    return Fail(*fault);
  }
  ReapAbandonedChildren();

  const std::optional<Program> program = FindProgram(applicationName, line.wide);
  if (!program) return false;
  if (!IsLinuxProgram(program->host)) return Fail(kErrorBadExeFormat);
  const std::optional<std::filesystem::path> folder = ChildFolder(currentDirectory);
  if (!folder) return false;

  std::optional<InheritedDescriptors> inherited = PlanInheritance(inheritHandles, startupInfo);
  if (!inherited) return false;
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return sim::detail::FailFromErrno();
  const StdPlan plan = PlanStdHandles(inheritHandles, creationFlags, startupInfo, devNull);

  std::vector<std::string> argv = sim::SplitCommandLine(line.ansi);
  std::vector<std::string> variables =
      ChildEnvironment(environment, line, *program, WindowState(creationFlags, startupInfo));
  const std::string programPath = program->host.string();
  const std::string folderPath = folder->string();
  const ExecArguments exec{programPath.c_str(),   folderPath.c_str(),
                           Pointers(argv),        Pointers(variables),
                           std::move(*inherited), (creationFlags & kCreateNewProcessGroup) != 0};

  const bool suspended = (creationFlags & kCreateSuspended) != 0;
  std::function<void()> resume;
  const std::optional<Owner> child =
      Spawn(exec, plan, program->image, identity, suspended ? &resume : nullptr);
  ::close(devNull);
  if (!child) return false;

  const auto record = std::make_shared<ProcessRecord>(*child, PidFd(static_cast<pid_t>(child->pid)),
                                                      true, true, program->image);
  record->resume = std::move(resume);
  processInformation->process =
      AddProcessHandle(record, KernelObject::Kind::kProcess, kProcessAllAccess);
  processInformation->thread =
      AddProcessHandle(record, KernelObject::Kind::kThread, kProcessAllAccess);
  processInformation->processId = child->pid;
  // The main thread of a Linux process has the process's id.
  processInformation->threadId = child->pid;
  return true;
}

}  // namespace platform::sim::detail
