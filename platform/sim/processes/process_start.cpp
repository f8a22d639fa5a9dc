// Starting the child: it is spawned with everything prepared and waits
// until its row is in the table before it runs its program.
#include "process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

bool ClosesOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The spawn gate's command line (see its program): the gate, the end that
// reports a failed exec, the standard descriptors with whether each is
// only the program's for its slot, the inherited descriptors, the folder,
// the program and its arguments.
std::vector<std::string> GateArguments(const ExecArguments& exec, const StdPlan& plan, int gateFd,
                                       int errorFd) {
  std::vector<std::string> arguments = {"spawn_gate", std::to_string(gateFd),
                                        std::to_string(errorFd)};
  for (const int fd : plan.fds) arguments.push_back(std::to_string(fd));
  for (const int fd : plan.fds) arguments.push_back(fd >= 0 && ClosesOnExec(fd) ? "1" : "0");
  arguments.push_back(exec.inherited.all ? "1" : "0");
  arguments.push_back(std::to_string(exec.inherited.listed.size()));
  for (const int fd : exec.inherited.listed) arguments.push_back(std::to_string(fd));
  arguments.push_back(exec.folder);
  arguments.push_back(exec.program);
  for (const char* argument : exec.argv) {
    if (argument != nullptr) arguments.push_back(argument);
  }
  return arguments;
}

// Starts the spawn gate as the child: posix_spawn, unlike fork, copies
// neither our memory map nor (under the sanitizers) their locks. The gate
// and the error end, and the standard descriptors, stay open across its
// exec (a dup2 onto itself clears close-on-exec).
pid_t SpawnGate(const ExecArguments& exec, const StdPlan& plan, int gateFd, int errorFd,
                int* error) {
  std::vector<std::string> arguments = GateArguments(exec, plan, gateFd, errorFd);
  std::vector<char*> argv = Pointers(arguments);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (const int fd : {gateFd, errorFd, plan.fds[0], plan.fds[1], plan.fds[2]}) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  // CREATE_NEW_PROCESS_GROUP: a group of its own, which the console's
  // CTRL+C does not reach.
  if (exec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  *error = ::posix_spawn(&pid, NORVANE_SIM_SPAWN_GATE, &actions, &attributes, argv.data(),
                         exec.envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : -1;
}

// A started child that waits to be let go, with the pipes that tie it to us.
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
    int spawnError = 0;
    pid_ = SpawnGate(exec, plan, gate[0], error[1], &spawnError);
    ::close(gate[0]);
    ::close(error[1]);
    gate_ = gate[1];
    error_ = error[0];
    if (pid_ < 0) Fail(sim::detail::ErrorFromErrno(spawnError));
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
