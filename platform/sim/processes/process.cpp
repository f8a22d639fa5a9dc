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
// - The child is spawned with everything prepared beforehand as the sim's
//   spawn gate, which waits on a socket until the child's row (its parent's
//   identity, its image) is in the table and then runs the program in its
//   place, so the program finds the row from its first call; while it waits
//   it keeps none of our descriptors that its program would not get, so it
//   ends when we die before letting it go. posix_spawn, not fork: a fork
//   copies the parent's memory map, and under the sanitizers locks their
//   every table, which made a start from a test several times dearer. An
//   exec that fails is reported back over a close-on-exec pipe and fails
//   CreateProcessA. A child created suspended
//   stays at that gate until ResumeThread; an exec that fails then ends it.
// - With handle inheritance the child keeps the descriptors of inheritable
//   handles, or with a handle list only those of the list; without it, none.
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
// - The row names the processes holding handles to it; once the process has
//   ended, it goes with the last of them, as Windows drops a process object.
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "process_end.h"
#include "process_handles.h"
#include "process_rows.h"
#include "process_start.h"
#include "sim_internal.h"
#include "sync/events.h"

namespace platform {

using sim::Owner;
using sim::ProcessRow;
using sim::ProcessTable;
using sim::Transaction;
using sim::detail::AddProcessHandle;
using sim::detail::CommandLine;
using sim::detail::EndedLocked;
using sim::detail::Fail;
using sim::detail::Grants;
using sim::detail::kCurrentProcess;
using sim::detail::KernelObject;
using sim::detail::Kill;
using sim::detail::LookupProcess;
using sim::detail::PidFd;
using sim::detail::ProcessRecord;
using sim::detail::StartProcess;
using sim::detail::WaitForProcess;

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

std::uint32_t ResumeThread(Handle thread) {
  constexpr std::uint32_t kFailed = static_cast<std::uint32_t>(-1);
  const std::optional<KernelObject> object = sim::detail::LookupHandle(thread);
  if (!object) return kFailed;
  if (object->kind != KernelObject::Kind::kThread) {
    Fail(kErrorInvalidHandle);
    return kFailed;
  }
  std::function<void()> resume;
  {
    std::lock_guard<std::mutex> lock(object->process->mutex);
    resume = std::exchange(object->process->resume, nullptr);
  }
  if (!resume) return 0;
  resume();
  return 1;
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
  // The pidfd names the process only if it is still the row's; this process
  // holds the row from then on.
  int pidfd = -1;
  std::optional<ProcessRow> target;
  const std::uint32_t opened = sim::Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    const ProcessRow caller = sim::detail::OwnRow(table);
    ProcessRow* row = table.FindRunning(processId);
    if (row == nullptr) return kErrorInvalidParameter;
    if (!Grants(caller.identity, row->identity, desiredAccess)) return kErrorAccessDenied;
    pidfd = PidFd(static_cast<pid_t>(processId));
    const auto state = sim::detail::ReadLinuxProcessState(processId);
    if (!state || state->owner != row->process) return kErrorInvalidParameter;
    row->holders.push_back(caller.process);
    target = *row;
    return sim::kTransactionSucceeded;
  });
  if (opened != sim::kTransactionSucceeded) {
    if (pidfd >= 0) ::close(pidfd);
    Fail(opened == kErrorAccessDenied ? kErrorAccessDenied : kErrorInvalidParameter);
    return nullptr;
  }
  // Full query rights include the limited ones.
  const std::uint32_t access = (desiredAccess & kProcessQueryInformation) != 0
                                   ? desiredAccess | kProcessQueryLimitedInformation
                                   : desiredAccess;
  const auto record =
      std::make_shared<ProcessRecord>(target->process, pidfd, false, true, target->image);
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
