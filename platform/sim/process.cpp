// Processes on the simulated host are real Linux processes.
//
// - The program comes from the application name, or from the command line's
//   first token searched as Windows searches it; it is the Linux executable
//   at the Windows path's place in the machine. The child's argv is the
//   command line split by the C runtime's rules; its environment is ours plus
//   the raw command line (NORVANE_SIM_CMDLINE, which its GetCommandLineA
//   returns), its Windows image path (NORVANE_SIM_IMAGE, for
//   GetModuleFileNameW) and whether it has a visible console window
//   (NORVANE_SIM_WINDOW: "hidden" or "shown").
// - Windows exit codes have 32 bits, Linux ones 8. ExitProcess records a code
//   that does not fit in <root>/machine/exit_codes/<pid> before it exits with
//   the low byte; the parent takes the recorded code when its low byte
//   matches. A process killed by TerminateProcess ends with the code given
//   there; one killed by SIGSEGV or SIGBUS with 0xC0000005 (access
//   violation), by SIGABRT with 3 (as abort() ends a Windows program), by any
//   other signal with 1.
// - The child is forked with everything prepared beforehand; between fork and
//   exec it makes only async-signal-safe calls. An exec that fails is
//   reported back over a close-on-exec pipe and fails CreateProcessA.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "sim_internal.h"

extern char** environ;

namespace platform {

namespace sim::detail {

struct ProcessRecord {
  ProcessRecord(pid_t child, int childPidfd) : pid(child), pidfd(childPidfd) {}
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;

  const pid_t pid;
  // -1 where the kernel offers no pidfd; waits then poll waitpid.
  const int pidfd;
  std::mutex mutex;
  bool reaped = false;
  std::uint32_t exitCode = 0;
  bool terminated = false;
  std::uint32_t terminateCode = 0;
};

}  // namespace sim::detail

namespace {

using sim::detail::Fail;
using sim::detail::KernelObject;
using sim::detail::ProcessRecord;

constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
constexpr std::uint32_t kAbortExitCode = 3;

std::filesystem::path ExitCodeFolder() {
  return sim::MachineDir() / "exit_codes";
}

std::filesystem::path ExitCodeFile(pid_t pid) {
  return ExitCodeFolder() / std::to_string(pid);
}

// The code ExitProcess recorded for pid, removed once read.
std::optional<std::uint32_t> TakeRecordedExitCode(pid_t pid) {
  const std::filesystem::path file = ExitCodeFile(pid);
  std::optional<std::uint32_t> recorded;
  {
    std::ifstream in(file);
    std::uint32_t code = 0;
    if (in >> code) recorded = code;
  }
  if (recorded) std::remove(file.c_str());
  return recorded;
}

std::uint32_t WindowsExitCode(const ProcessRecord& record, int status) {
  const std::optional<std::uint32_t> recorded = TakeRecordedExitCode(record.pid);
  if (WIFEXITED(status)) {
    const auto low = static_cast<std::uint32_t>(WEXITSTATUS(status));
    return recorded && (*recorded & 0xFF) == low ? *recorded : low;
  }
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (signal == SIGKILL && record.terminated) return record.terminateCode;
  if (signal == SIGSEGV || signal == SIGBUS) return kStatusAccessViolation;
  if (signal == SIGABRT) return kAbortExitCode;
  return 1;
}

// Children whose every handle was closed before they ended. Windows forgets
// them; here they are reaped when the next process is created.
class AbandonedChildren {
 public:
  void Add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
  }

  void Reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(pids_, [](pid_t pid) {
      int status = 0;
      const pid_t result = ::waitpid(pid, &status, WNOHANG);
      if (result == 0) return false;
      std::remove(ExitCodeFile(pid).c_str());
      return true;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
};

// Never destroyed: handles still open at exit release their records after
// other statics are gone.
AbandonedChildren& Abandoned() {
  static AbandonedChildren* children = new AbandonedChildren;
  return *children;
}

// Collects the child's status once it has ended. The record's mutex is held,
// so the pid cannot be reaped, and reused, under another caller's feet.
void TryReap(ProcessRecord& record) {
  if (record.reaped) return;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(record.pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return;
  record.reaped = true;
  // ECHILD: something else in this process collected the child; its code
  // is lost.
  record.exitCode = result == record.pid ? WindowsExitCode(record, status) : 1;
}

bool HasEnded(ProcessRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  TryReap(record);
  return record.reaped;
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

std::shared_ptr<ProcessRecord> LookupProcess(Handle handle, bool threadAllowed) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return nullptr;
  const bool fits = object->kind == KernelObject::Kind::kProcess ||
                    (threadAllowed && object->kind == KernelObject::Kind::kThread);
  if (!fits) {
    sim::detail::SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return object->process;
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
std::wstring ModuleNameOf(const std::string& commandLine) {
  if (!commandLine.empty() && commandLine[0] == '"') {
    const std::size_t close = commandLine.find('"', 1);
    return AnsiToWide(commandLine.substr(1, close == std::string::npos ? close : close - 1));
  }
  return AnsiToWide(commandLine.substr(0, commandLine.find_first_of(" \t")));
}

// Where Windows looks for the program: the application name as given, or the
// command line's module name (".exe" added when it has no extension), which
// when bare is searched in the program's own folder, the current folder and
// the system folder.
std::vector<std::wstring> ProgramCandidates(const char* applicationName,
                                            const std::string& commandLine) {
  if (applicationName != nullptr) return {AnsiToWide(applicationName)};
  std::wstring name = ModuleNameOf(commandLine);
  if (name.empty()) return {};
  if (!HasExtension(name)) name += L".exe";
  if (HasFolder(name)) return {name};
  return {FolderOf(GetModuleFileNameW()) + L"\\" + name, name,
          GetSystemDirectoryW() + L"\\" + name};
}

struct Program {
  std::filesystem::path host;
  std::wstring image;
};

// The first candidate that is a file; without one, the last error says why:
// a single path names a folder (access denied), a missing folder (path not
// found) or a missing file; a search finds nothing (file not found).
std::optional<Program> FindProgram(const char* applicationName, const std::string& commandLine) {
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

std::vector<std::string> ChildEnvironment(const std::string& commandLine, const Program& program,
                                          const std::string& window) {
  const std::string replaced[] = {sim::detail::kCommandLineVariable, sim::detail::kImageVariable,
                                  sim::detail::kWindowVariable};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool ours =
        std::any_of(std::begin(replaced), std::end(replaced), [&](const std::string& name) {
          return variable.compare(0, name.size() + 1, name + "=") == 0;
        });
    if (!ours) environment.push_back(variable);
  }
  environment.push_back(replaced[0] + "=" + commandLine);
  environment.push_back(replaced[1] + "=" + WideToAnsi(program.image));
  environment.push_back(replaced[2] + "=" + window);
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
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void ReportExecFailure(int errorFd, int error) {
  while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ExecChild(const ExecArguments& exec, const StdPlan& plan, bool inheritHandles,
                            int errorFd) {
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
  if (!inheritHandles) {
    if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
    ::close_range(static_cast<unsigned>(errorFd) + 1, ~0u, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(exec.program, exec.argv.data(), exec.envp.data());
  ReportExecFailure(errorFd, errno);
}

// Forks and execs; the child's pid, or -1 with the last error set.
pid_t Spawn(const ExecArguments& exec, const StdPlan& plan, bool inheritHandles) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    sim::detail::FailFromErrno();
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(exec, plan, inheritHandles, errorPipe[1]);
  const int forkError = errno;
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    Fail(sim::detail::ErrorFromErrno(forkError));
    return -1;
  }
  int execError = 0;
  ssize_t count;
  do {
    count = ::read(errorPipe[0], &execError, sizeof execError);
  } while (count < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (count != static_cast<ssize_t>(sizeof execError)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  Fail(sim::detail::ErrorFromErrno(execError));
  return -1;
}

// Through syscall(): the C library's declaration is not usable from C++ on
// every distribution.
int PidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Handle AddProcessHandle(const std::shared_ptr<ProcessRecord>& record, KernelObject::Kind kind) {
  KernelObject object;
  object.kind = kind;
  object.process = record;
  return sim::detail::AddHandle(std::move(object));
}

}  // namespace

sim::detail::ProcessRecord::~ProcessRecord() {
  if (pidfd >= 0) ::close(pidfd);
  if (!reaped) Abandoned().Add(pid);
}

bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  if (processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
    return Fail(kErrorInvalidParameter);
  }
  sim::detail::EnsureMachine();
  Abandoned().Reap();

  const std::string line = commandLine != nullptr ? commandLine : applicationName;
  const std::optional<Program> program = FindProgram(applicationName, line);
  if (!program) return false;

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return sim::detail::FailFromErrno();
  const StdPlan plan = PlanStdHandles(inheritHandles, creationFlags, startupInfo, devNull);

  std::vector<std::string> argv = sim::SplitCommandLine(line);
  std::vector<std::string> environment =
      ChildEnvironment(line, *program, WindowState(creationFlags, startupInfo));
  const std::string programPath = program->host.string();
  const ExecArguments exec{programPath.c_str(), Pointers(argv), Pointers(environment)};

  const pid_t pid = Spawn(exec, plan, inheritHandles);
  ::close(devNull);
  if (pid < 0) return false;

  const auto record = std::make_shared<ProcessRecord>(pid, PidFd(pid));
  processInformation->process = AddProcessHandle(record, KernelObject::Kind::kProcess);
  processInformation->thread = AddProcessHandle(record, KernelObject::Kind::kThread);
  processInformation->processId = static_cast<std::uint32_t>(pid);
  // The main thread of a Linux process has the process's id.
  processInformation->threadId = static_cast<std::uint32_t>(pid);
  return true;
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
  const std::shared_ptr<ProcessRecord> record = LookupProcess(process, false);
  if (!record) return false;
  std::lock_guard<std::mutex> lock(record->mutex);
  TryReap(*record);
  // As on Windows, a process that has already ended keeps its exit code.
  if (record->reaped) return Fail(kErrorAccessDenied);
  if (!record->terminated) {
    record->terminated = true;
    record->terminateCode = exitCode;
  }
  ::kill(record->pid, SIGKILL);
  return true;
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  if (exitCode == nullptr) return Fail(kErrorInvalidParameter);
  const std::shared_ptr<ProcessRecord> record = LookupProcess(process, false);
  if (!record) return false;
  std::lock_guard<std::mutex> lock(record->mutex);
  TryReap(*record);
  *exitCode = record->reaped ? record->exitCode : kStillActive;
  return true;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  const std::shared_ptr<ProcessRecord> record = LookupProcess(handle, true);
  if (!record) return kWaitFailed;
  return WaitForProcess(*record, milliseconds);
}

std::wstring GetSystemDirectoryW() {
  return L"C:\\Windows\\system32";
}

// The path the program was started by. A program in the machine is often a
// link to a host executable, so /proc/self/exe names the host file; the
// image path CreateProcessA passed down is believed when it is still the
// same file.
std::wstring GetModuleFileNameW() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  if (const char* image = std::getenv(sim::detail::kImageVariable); image != nullptr) {
    const std::wstring imagePath = AnsiToWide(image);
    if (std::filesystem::equivalent(sim::HostPathOf(imagePath), self, error)) return imagePath;
  }
  return sim::WindowsPathOf(self);
}

void ExitProcess(std::uint32_t exitCode) {
  std::fflush(nullptr);
  const std::filesystem::path record = ExitCodeFile(::getpid());
  if (exitCode > 0xFF) {
    // Only into an existing machine: a process outliving its test's machine
    // must not create it again.
    ::mkdir(ExitCodeFolder().c_str(), 0777);
    std::ofstream(record, std::ios::trunc) << exitCode << '\n';
  } else {
    std::remove(record.c_str());
  }
  ::_exit(static_cast<int>(exitCode & 0xFF));
}

}  // namespace platform
