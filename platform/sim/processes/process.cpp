// Processes on the simulated host are real Linux processes, each with a row
// in the machine's process table (platform/sim/processes.h).
//
// - The program comes from the application name, or from the command line's
//   first token searched as Windows searches it; it is the Linux executable
//   at the Windows path's place in the machine, and it must be an ELF binary
//   (anything else is not a Windows program either). The child's argv is the
//   command line split by the C runtime's rules; its environment is ours, or
//   the block given, plus the sim's own variables: the machine's (every
//   NORVANE_SIM_* of ours), the raw command line (NORVANE_SIM_CMDLINE, which
//   its GetCommandLineA returns), its Windows image path (NORVANE_SIM_IMAGE)
//   and whether it has a visible console window (NORVANE_SIM_WINDOW:
//   "hidden" or "shown").
// - The child is forked with everything prepared beforehand and waits on a
//   pipe until its row (its parent's identity, its image) is in the table, so
//   its program finds the row from its first call. Between fork and exec it
//   makes only async-signal-safe calls. An exec that fails is reported back
//   over a close-on-exec pipe and fails CreateProcessA.
// - Windows exit codes have 32 bits, Linux ones 8. The row keeps the code:
//   ExitProcess records its full code, TerminateProcess (from any process)
//   the code it gives before it kills, and the parent, seeing the end with
//   waitid(WNOWAIT), records what Linux reports before it reaps, so the code
//   is in the row before the zombie goes. A process killed by a signal other
//   than TerminateProcess's ends with 0xC0000005 (access violation) for
//   SIGSEGV or SIGBUS, 3 for SIGABRT (as abort() ends a Windows program) and
//   1 for any other.
// - A handle from OpenProcess waits on a pidfd; the end of a process that is
//   not our child is read from its row, or from its zombie's /proc entry
//   while its parent has not seen it yet.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/command_line.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "process_rows.h"
#include "sim_internal.h"
#include "sync/events.h"

extern char** environ;

namespace platform {

namespace sim::detail {

struct ProcessRecord {
  ProcessRecord(const Owner& process, int processPidfd, bool ourChild, std::wstring imagePath)
      : owner(process), pidfd(processPidfd), child(ourChild), image(std::move(imagePath)) {}
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;

  const Owner owner;
  // -1 where the kernel offers no pidfd; waits then poll.
  const int pidfd;
  // Started by this process, which reaps it.
  const bool child;
  const std::wstring image;
  std::mutex mutex;
  bool ended = false;
  std::uint32_t exitCode = 0;
};

}  // namespace sim::detail

namespace {

using sim::Owner;
using sim::ProcessRow;
using sim::ProcessTable;
using sim::Transaction;
using sim::detail::Fail;
using sim::detail::KernelObject;
using sim::detail::ProcessRecord;

constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
constexpr std::uint32_t kAbortExitCode = 3;
constexpr std::uint32_t kProcessAllAccess = 0x001FFFFF;
// What any process may open any other process for.
constexpr std::uint32_t kOpenToEveryone = kProcessQueryLimitedInformation | kSynchronize;
// GetCurrentProcess(): (HANDLE)-1, as on Windows.
const Handle kCurrentProcess = kInvalidHandleValue;

// --- How a process ended -------------------------------------------------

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
  if (state && state->owner == record.owner && state->zombie) {
    end = EndOfWaitStatus(state->waitStatus);
  }
  ProcessTable table = sim::Read<ProcessTable>();
  return WindowsExitCode(table.Find(record.owner), end);
}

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

// --- Handles -------------------------------------------------------------

// Through syscall(): the C library's declarations are not usable from C++ on
// every distribution.
int PidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void Kill(const ProcessRecord& record) {
  if (record.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, record.pidfd, SIGKILL, nullptr, 0);
  } else {
    ::kill(static_cast<pid_t>(record.owner.pid), SIGKILL);
  }
}

std::shared_ptr<ProcessRecord> CurrentProcessRecord() {
  std::wstring image;
  sim::Transact([&](Transaction& transaction) {
    image = sim::detail::OwnRow(transaction.Get<ProcessTable>()).image;
    return sim::kTransactionSucceeded;
  });
  return std::make_shared<ProcessRecord>(sim::CurrentOwner(), -1, false, std::move(image));
}

// The process behind a handle that has the access; a thread handle stands
// for its process where threadAllowed.
std::shared_ptr<ProcessRecord> LookupProcess(Handle handle, std::uint32_t access,
                                             bool threadAllowed) {
  if (handle == kCurrentProcess) return CurrentProcessRecord();
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return nullptr;
  const bool fits = object->kind == KernelObject::Kind::kProcess ||
                    (threadAllowed && object->kind == KernelObject::Kind::kThread);
  if (!fits) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if ((object->access & access) != access) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return object->process;
}

Handle AddProcessHandle(const std::shared_ptr<ProcessRecord>& record, KernelObject::Kind kind,
                        std::uint32_t access) {
  KernelObject object;
  object.kind = kind;
  object.access = access;
  object.process = record;
  return sim::detail::AddHandle(std::move(object));
}

// A standard user's token gives it no rights over an elevated or SYSTEM
// process beyond what everyone has.
bool Grants(const sim::Identity& caller, const sim::Identity& target, std::uint32_t access) {
  if ((access & ~kOpenToEveryone) == 0) return true;
  return sim::HasAdminRights(caller) || !sim::HasAdminRights(target);
}

// --- Finding the program -------------------------------------------------

bool HasFolder(const std::wstring& name) {
  return name.find_first_of(L"\\/:") != std::wstring::npos;
}

bool HasExtension(const std::wstring& name) {
  const std::size_t base = name.find_last_of(L"\\/:");
  return name.find(L'.', base == std::wstring::npos ? 0 : base + 1) != std::wstring::npos;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t end = path.find_last_of(L'\\');
  return end == std::wstring::npos ? std::wstring() : path.substr(0, end);
}

// The module name Windows takes from a command line: the quoted first token,
// or everything up to the first blank.
std::wstring ModuleNameOf(const std::wstring& commandLine) {
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    return commandLine.substr(1, close == std::wstring::npos ? close : close - 1);
  }
  return commandLine.substr(0, commandLine.find_first_of(L" \t"));
}

// Where Windows looks for the program: the application name as given, or the
// command line's module name (".exe" added when it has no extension), which
// when bare is searched in the program's own folder, the current folder and
// the system folder.
std::vector<std::wstring> ProgramCandidates(const std::optional<std::wstring>& applicationName,
                                            const std::wstring& commandLine) {
  if (applicationName) return {*applicationName};
  std::wstring name = ModuleNameOf(commandLine);
  if (name.empty()) return {};
  if (!HasExtension(name)) name += L".exe";
  if (HasFolder(name)) return {name};
  return {FolderOf(sim::detail::OwnImagePath()) + L"\\" + name, name,
          GetSystemDirectoryW() + L"\\" + name};
}

struct Program {
  std::filesystem::path host;
  std::wstring image;
};

// A child's command line in both forms it can read: its GetCommandLineA and
// argv (the ANSI code page's text) and its GetCommandLineW.
struct CommandLine {
  std::string ansi;
  std::wstring wide;
};

// The first candidate that is a file; without one, the last error says why:
// a single path names a folder (access denied), a missing folder (path not
// found) or a missing file; a search finds nothing (file not found).
std::optional<Program> FindProgram(const std::optional<std::wstring>& applicationName,
                                   const std::wstring& commandLine) {
  const std::vector<std::wstring> candidates = ProgramCandidates(applicationName, commandLine);
  std::uint32_t error = kErrorFileNotFound;
  for (const std::wstring& candidate : candidates) {
    const std::filesystem::path host = sim::HostPathOf(candidate);
    struct stat status {};
    if (::stat(host.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return Program{host, sim::WindowsPathOf(host)};
      if (candidates.size() == 1) error = kErrorAccessDenied;
    } else if (candidates.size() == 1 && ::stat(host.parent_path().c_str(), &status) != 0) {
      error = kErrorPathNotFound;
    }
  }
  Fail(error);
  return std::nullopt;
}

// A file that cannot be read is left to exec, which says why.
bool IsLinuxProgram(const std::filesystem::path& host) {
  std::ifstream file(host, std::ios::binary);
  if (!file) return true;
  char magic[4] = {};
  file.read(magic, sizeof magic);
  return file.gcount() == sizeof magic && std::memcmp(magic,
                                                      "\x7f"
                                                      "ELF",
                                                      sizeof magic) == 0;
}

// The child's current folder on the host; empty for ours.
std::optional<std::filesystem::path> ChildFolder(const char* currentDirectory) {
  if (currentDirectory == nullptr) return std::filesystem::path();
  const std::filesystem::path host = sim::HostPathOf(AnsiToWide(currentDirectory));
  std::error_code error;
  if (!std::filesystem::is_directory(host, error)) {
    Fail(kErrorDirectory);
    return std::nullopt;
  }
  return host;
}

// --- What the child gets -------------------------------------------------

bool StartsHidden(std::uint32_t creationFlags, const StartupInfo& startupInfo) {
  return (creationFlags & kCreateNoWindow) != 0 ||
         ((startupInfo.flags & kStartfUseShowWindow) != 0 && startupInfo.showWindow == kSwHide);
}

// A child that is not started hidden shares our console, so it is as
// visible as we are.
std::string WindowState(std::uint32_t creationFlags, const StartupInfo& startupInfo) {
  if (StartsHidden(creationFlags, startupInfo)) return "hidden";
  const char* ours = std::getenv(sim::detail::kWindowVariable);
  return ours != nullptr && std::strcmp(ours, "hidden") == 0 ? "hidden" : "shown";
}

bool IsSimVariable(const std::string& variable) {
  return variable.rfind("NORVANE_SIM_", 0) == 0;
}

// The variables of an environment block, in the host's text.
std::vector<std::string> BlockVariables(const char* block) {
  std::vector<std::string> variables;
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    variables.push_back(sim::Utf8FromWide(AnsiToWide(entry)));
  }
  return variables;
}

// The block's variables (or ours) without the sim's, then the sim's: ours,
// which tie the child to this machine, and those that describe its start.
std::vector<std::string> ChildEnvironment(const char* block, const CommandLine& commandLine,
                                          const Program& program, const std::string& window) {
  const std::string started[] = {sim::detail::kCommandLineVariable,
                                 sim::detail::kWideCommandLineVariable, sim::detail::kImageVariable,
                                 sim::detail::kWindowVariable};
  std::vector<std::string> environment;
  if (block != nullptr) {
    environment = BlockVariables(block);
    std::erase_if(environment, IsSimVariable);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool describesOurStart =
        std::any_of(std::begin(started), std::end(started), [&](const std::string& name) {
          return variable.compare(0, name.size() + 1, name + "=") == 0;
        });
    if (!describesOurStart && (block == nullptr || IsSimVariable(variable))) {
      environment.push_back(variable);
    }
  }
  environment.push_back(started[0] + "=" + commandLine.ansi);
  environment.push_back(started[1] + "=" + sim::Utf8FromWide(commandLine.wide));
  environment.push_back(started[2] + "=" + sim::Utf8FromWide(program.image));
  environment.push_back(started[3] + "=" + window);
  return environment;
}

// The descriptors the child gets as 0, 1 and 2 (-1: it keeps ours).
struct StdPlan {
  int fds[3] = {-1, -1, -1};
  // Keeps the pipe ends open until the child holds its own copies.
  std::vector<std::shared_ptr<sim::detail::PipeEnd>> pipes;
};

bool IsInheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// With STARTF_USESTDHANDLES the child gets the given handles, but as on
// Windows only handles it inherits: an unset handle, or one that is not
// inheritable or not passed on, leaves it nothing there (/dev/null). Without
// it, a child with CREATE_NO_WINDOW gets a console of its own that no one
// sees (/dev/null as well); any other child shares our console.
StdPlan PlanStdHandles(bool inheritHandles, std::uint32_t creationFlags,
                       const StartupInfo& startupInfo, int devNull) {
  StdPlan plan;
  if ((startupInfo.flags & kStartfUseStdHandles) != 0) {
    const Handle given[3] = {startupInfo.stdInput, startupInfo.stdOutput, startupInfo.stdError};
    for (int slot = 0; slot < 3; ++slot) {
      plan.fds[slot] = devNull;
      if (!inheritHandles || !HoldsHandle(given[slot])) continue;
      const std::optional<KernelObject> object = sim::detail::LookupHandle(given[slot]);
      if (object && object->kind == KernelObject::Kind::kPipe && IsInheritable(object->pipe->fd)) {
        plan.fds[slot] = object->pipe->fd;
        plan.pipes.push_back(object->pipe);
      }
    }
  } else if ((creationFlags & kCreateNoWindow) != 0) {
    std::fill(std::begin(plan.fds), std::end(plan.fds), devNull);
  }
  return plan;
}

struct ExecArguments {
  const char* program;
  const char* folder;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool inheritHandles;
};

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// --- Starting the child --------------------------------------------------

// The byte that lets a waiting child go on to its program.
constexpr char kGo = 'g';

[[noreturn]] void ReportExecFailure(int errorFd, int error) {
  while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only. A parent that goes
// away without letting it go leaves it nothing to run.
[[noreturn]] void ExecChild(const ExecArguments& exec, const StdPlan& plan, int gateFd,
                            int errorFd) {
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
  if (!exec.inheritHandles) {
    if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
    ::close_range(static_cast<unsigned>(errorFd) + 1, ~0u, 0);
  }
  if (*exec.folder != '\0' && ::chdir(exec.folder) != 0) ReportExecFailure(errorFd, errno);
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
    pid_ = ::fork();
    if (pid_ == 0) ExecChild(exec, plan, gate[0], error[1]);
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

  // Lets the child run its program; false, with the last error set and the
  // child gone, when the exec failed.
  bool Release() {
    ssize_t count;
    do {
      count = ::send(gate_, &kGo, 1, MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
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

// Puts the child's row, with our identity, into the table (registering ours
// first); a Windows error when the machine cannot take it.
std::uint32_t AddChildRow(const Owner& child, const std::wstring& image) {
  return sim::Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    const ProcessRow parent = sim::detail::OwnRow(table);
    ProcessRow row;
    row.process = child;
    row.parent = parent.process;
    row.image = image;
    row.identity = parent.identity;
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
// error set.
std::optional<Owner> Spawn(const ExecArguments& exec, const StdPlan& plan,
                           const std::wstring& image) {
  WaitingChild child(exec, plan);
  if (child.Pid() < 0) return std::nullopt;
  const std::optional<sim::detail::LinuxProcessState> state =
      sim::detail::ReadLinuxProcessState(static_cast<std::uint32_t>(child.Pid()));
  const std::uint32_t added =
      state ? AddChildRow(state->owner, image) : sim::detail::kErrorGenFailure;
  if (added != sim::kTransactionSucceeded) {
    child.Discard();
    Fail(added);
    return std::nullopt;
  }
  if (!child.Release()) {
    RemoveRow(state->owner);
    return std::nullopt;
  }
  return state->owner;
}

// CreateProcessA and CreateProcessW, once the command line is in both forms.
// Fault rules reach the start by call and command line.
bool StartProcess(const char* call, const std::optional<std::wstring>& applicationName,
                  const CommandLine& line, bool inheritHandles, std::uint32_t creationFlags,
                  const char* environment, const char* currentDirectory,
                  const StartupInfo& startupInfo, ProcessInformation* processInformation) {
  if (const auto fault = sim::InjectedFault(call, sim::Utf8FromWide(line.wide))) {
    return Fail(*fault);
  }
  Abandoned().Reap();

  const std::optional<Program> program = FindProgram(applicationName, line.wide);
  if (!program) return false;
  if (!IsLinuxProgram(program->host)) return Fail(kErrorBadExeFormat);
  const std::optional<std::filesystem::path> folder = ChildFolder(currentDirectory);
  if (!folder) return false;

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return sim::detail::FailFromErrno();
  const StdPlan plan = PlanStdHandles(inheritHandles, creationFlags, startupInfo, devNull);

  std::vector<std::string> argv = sim::SplitCommandLine(line.ansi);
  std::vector<std::string> variables =
      ChildEnvironment(environment, line, *program, WindowState(creationFlags, startupInfo));
  const std::string programPath = program->host.string();
  const std::string folderPath = folder->string();
  const ExecArguments exec{programPath.c_str(), folderPath.c_str(), Pointers(argv),
                           Pointers(variables), inheritHandles};

  const std::optional<Owner> child = Spawn(exec, plan, program->image);
  ::close(devNull);
  if (!child) return false;

  const auto record = std::make_shared<ProcessRecord>(*child, PidFd(static_cast<pid_t>(child->pid)),
                                                      true, program->image);
  processInformation->process =
      AddProcessHandle(record, KernelObject::Kind::kProcess, kProcessAllAccess);
  processInformation->thread =
      AddProcessHandle(record, KernelObject::Kind::kThread, kProcessAllAccess);
  processInformation->processId = child->pid;
  // The main thread of a Linux process has the process's id.
  processInformation->threadId = child->pid;
  return true;
}

}  // namespace

sim::detail::ProcessRecord::~ProcessRecord() {
  if (pidfd >= 0) ::close(pidfd);
  if (child && !ended) Abandoned().Add(owner);
}

namespace sim::detail {

std::optional<Identity> IdentityOfProcessHandle(Handle process, std::uint32_t access) {
  const std::shared_ptr<ProcessRecord> record = LookupProcess(process, access, false);
  if (!record) return std::nullopt;
  Identity identity = IdentityFromEnvironment();
  Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    if (record->owner == CurrentOwner()) {
      identity = OwnRow(table).identity;
    } else if (const ProcessRow* row = table.Find(record->owner)) {
      identity = row->identity;
    }
    return kTransactionSucceeded;
  });
  return identity;
}

}  // namespace sim::detail

bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const char* environment,
                    const char* currentDirectory, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  if (processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
    return Fail(kErrorInvalidParameter);
  }
  const std::string line = commandLine != nullptr ? commandLine : applicationName;
  const std::optional<std::wstring> application =
      applicationName != nullptr ? std::optional(AnsiToWide(applicationName)) : std::nullopt;
  return StartProcess("CreateProcessA", application, CommandLine{line, AnsiToWide(line)},
                      inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                      processInformation);
}

bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  if (processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
    return Fail(kErrorInvalidParameter);
  }
  const std::wstring line = commandLine != nullptr ? commandLine : applicationName;
  const std::optional<std::wstring> application =
      applicationName != nullptr ? std::optional<std::wstring>(applicationName) : std::nullopt;
  return StartProcess("CreateProcessW", application, CommandLine{WideToAnsi(line), line},
                      inheritHandles, creationFlags, nullptr, nullptr, startupInfo,
                      processInformation);
}

Handle OpenProcess(std::uint32_t desiredAccess, bool /*inheritHandle*/, std::uint32_t processId) {
  if (processId == sim::detail::kIdleProcessId) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  // System's own protection keeps user code out, administrators too.
  if (processId == sim::detail::kSystemProcessId) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  sim::Identity caller;
  std::optional<ProcessRow> target;
  sim::Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    caller = sim::detail::OwnRow(table).identity;
    if (const ProcessRow* row = table.FindRunning(processId)) target = *row;
    return sim::kTransactionSucceeded;
  });
  if (!target) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (!Grants(caller, target->identity, desiredAccess)) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  const int pidfd = PidFd(static_cast<pid_t>(processId));
  // The pidfd names the process only if it is still the row's.
  const auto state = sim::detail::ReadLinuxProcessState(processId);
  if (!state || state->owner != target->process) {
    if (pidfd >= 0) ::close(pidfd);
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  // Full query rights include the limited ones.
  const std::uint32_t access = (desiredAccess & kProcessQueryInformation) != 0
                                   ? desiredAccess | kProcessQueryLimitedInformation
                                   : desiredAccess;
  const auto record = std::make_shared<ProcessRecord>(target->process, pidfd, false, target->image);
  return AddProcessHandle(record, KernelObject::Kind::kProcess, access);
}

Handle GetCurrentProcess() {
  return kCurrentProcess;
}

std::uint32_t GetCurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
  const std::shared_ptr<ProcessRecord> record = LookupProcess(process, kProcessTerminate, false);
  if (!record) return false;
  std::lock_guard<std::mutex> lock(record->mutex);
  if (EndedLocked(*record)) return Fail(kErrorAccessDenied);
  sim::Transact([&](Transaction& transaction) {
    ProcessRow* row = transaction.Get<ProcessTable>().Find(record->owner);
    if (row != nullptr && row->running && !row->terminateCode) row->terminateCode = exitCode;
    return sim::kTransactionSucceeded;
  });
  Kill(*record);
  return true;
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  if (exitCode == nullptr) return Fail(kErrorInvalidParameter);
  const std::shared_ptr<ProcessRecord> record =
      LookupProcess(process, kProcessQueryLimitedInformation, false);
  if (!record) return false;
  std::lock_guard<std::mutex> lock(record->mutex);
  *exitCode = EndedLocked(*record) ? record->exitCode : kStillActive;
  return true;
}

bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* exeName,
                                std::uint32_t* size) {
  if (exeName == nullptr || size == nullptr || flags != 0) return Fail(kErrorInvalidParameter);
  const std::shared_ptr<ProcessRecord> record =
      LookupProcess(process, kProcessQueryLimitedInformation, false);
  if (!record) return false;
  if (record->image.size() >= *size) return Fail(kErrorInsufficientBuffer);
  record->image.copy(exeName, record->image.size());
  exeName[record->image.size()] = L'\0';
  *size = static_cast<std::uint32_t>(record->image.size());
  return true;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  if (const auto waited = sim::detail::WaitForEventHandle(handle, milliseconds)) return *waited;
  const std::shared_ptr<ProcessRecord> record = LookupProcess(handle, kSynchronize, true);
  if (!record) return kWaitFailed;
  return WaitForProcess(*record, milliseconds);
}

// As Windows spells it, whatever case the folders on disk have.
std::wstring GetSystemDirectoryW() {
  return L"C:\\WINDOWS\\system32";
}

void ExitProcess(std::uint32_t exitCode) {
  std::fflush(nullptr);
  const Owner self = sim::CurrentOwner();
  sim::Transact([&](Transaction& transaction) {
    ProcessRow* row = transaction.Get<ProcessTable>().Find(self);
    if (row != nullptr && row->running && !row->terminateCode) {
      row->running = false;
      row->exitCode = exitCode;
    }
    return sim::kTransactionSucceeded;
  });
  ::_exit(static_cast<int>(exitCode & 0xFF));
}

}  // namespace platform
