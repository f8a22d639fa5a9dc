// Process and thread handles: what they name and what they may do.
#include "process_handles.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "process_rows.h"

namespace platform::sim::detail {

namespace {

// What any process may open any other process for.
constexpr std::uint32_t kOpenToEveryone = kProcessQueryLimitedInformation | kSynchronize;

}  // namespace

// Through syscall(): the C library's declarations are not usable from C++ on
// every distribution.
int PidFd(pid_t pid) {
  // A failed syscall returns -1, so a kernel without pidfd_open yields the -1 that ProcessRecord
  // treats as no pidfd.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void Kill(const ProcessRecord& record) {
  // Signalling through the pidfd reaches the exact process it was opened for; the pid fallback has
  // no such tie.
  if (record.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, record.pidfd, SIGKILL, nullptr, 0);
  } else {
    ::kill(static_cast<pid_t>(record.owner.pid), SIGKILL);
  }
}

namespace {

// Each call builds a new record with no pidfd, as neither child nor holder, so destroying it reaps
// nothing and releases no row.
std::shared_ptr<ProcessRecord> CurrentProcessRecord() {
  std::wstring image;
  sim::Transact([&](Transaction& transaction) {
    image = sim::detail::OwnRow(transaction.Get<ProcessTable>()).image;
    return sim::kTransactionSucceeded;
  });
  return std::make_shared<ProcessRecord>(sim::CurrentOwner(), -1, false, false, std::move(image));
}

}  // namespace

std::shared_ptr<ProcessRecord> LookupProcess(Handle handle, std::uint32_t access,
                                             bool threadAllowed) {
  // The current-process pseudo-handle skips the kind and access checks below.
  if (handle == kCurrentProcess) return CurrentProcessRecord();
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return nullptr;
  const bool fits = object->kind == KernelObject::Kind::kProcess ||
                    (threadAllowed && object->kind == KernelObject::Kind::kThread);
  if (!fits) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  // Every requested bit must be held: a handle with only kProcessQueryLimitedInformation asked for
  // that plus kSynchronize is denied.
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
  // Requests limited to query-limited and synchronize always pass; otherwise an admin caller, or a
  // non-admin target, is granted.
  if ((access & ~kOpenToEveryone) == 0) return true;
  return sim::HasAdminRights(caller) || !sim::HasAdminRights(target);
}

std::optional<Identity> IdentityOfProcessHandle(Handle process, std::uint32_t access) {
  const std::shared_ptr<ProcessRecord> record = LookupProcess(process, access, false);
  if (!record) return std::nullopt;
  // Kept only when the other process has no row in the table.
  Identity identity = IdentityFromEnvironment();
  Transact([&](Transaction& transaction) {
    ProcessTable& table = transaction.Get<ProcessTable>();
    // For our own process OwnRow is used, which adds a row if there is none yet.
    if (record->owner == CurrentOwner()) {
      identity = OwnRow(table).identity;
    } else if (const ProcessRow* row = table.Find(record->owner)) {
      identity = row->identity;
    }
    return kTransactionSucceeded;
  });
  return identity;
}

}  // namespace platform::sim::detail
