// A snapshot lists the machine's running processes from the process table,
// after the two entries every Windows machine starts with: the System Idle
// Process (id 0) and System (id 4). The caller takes its row first, so that
// it lists itself as it does on Windows.
#include "platform/toolhelp.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "process_rows.h"
#include "sim_internal.h"

namespace platform {

namespace sim::detail {

// The snapshot object is held through shared_ptr and reached from its handle. entries are fixed
// when the snapshot is made. next is the read cursor, and the mutex keeps First and Next calls on
// one snapshot from stepping it at the same time.
struct ProcessSnapshot {
  std::mutex mutex;
  std::vector<ProcessEntry32W> entries;
  std::size_t next = 0;
};

}  // namespace sim::detail

namespace {

using sim::detail::KernelObject;
using sim::detail::ProcessSnapshot;

// Keeps only what follows the last backslash. With no backslash, npos + 1 wraps to 0 and the whole
// image is the name, as with "System". A longer name is cut to kMaxPath - 1 characters so the
// terminator still fits.
ProcessEntry32W Entry(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& image) {
  ProcessEntry32W entry;
  entry.th32ProcessID = pid;
  entry.th32ParentProcessID = parentPid;
  const std::wstring name = image.substr(image.find_last_of(L'\\') + 1);
  const std::size_t length = std::min<std::size_t>(name.size(), kMaxPath - 1);
  name.copy(entry.szExeFile, length);
  entry.szExeFile[length] = L'\0';
  return entry;
}

std::vector<ProcessEntry32W> RunningProcesses() {
  std::vector<ProcessEntry32W> entries = {
      Entry(sim::detail::kIdleProcessId, 0, L"[System Process]"),
      Entry(sim::detail::kSystemProcessId, 0, L"System")};
  // The table is read inside a transaction. OwnRow may add the caller's row there before the loop,
  // which is how the caller appears in its own snapshot.
  sim::Transact([&](sim::Transaction& transaction) {
    auto& table = transaction.Get<sim::ProcessTable>();
    sim::detail::OwnRow(table);
    for (const sim::ProcessRow& row : table.rows) {
      // Rows of dead processes that are still held stay in the table but are not listed.
      if (sim::IsAlive(row.process)) {
        entries.push_back(Entry(row.process.pid, row.parent.pid, row.image));
      }
    }
    return sim::kTransactionSucceeded;
  });
  return entries;
}

// Returns null on failure. A handle of another kind sets invalid handle, and an unknown handle
// keeps the error LookupHandle set.
std::shared_ptr<ProcessSnapshot> LookupSnapshot(Handle handle) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return nullptr;
  if (object->kind != KernelObject::Kind::kSnapshot) {
    sim::detail::SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return object->snapshot;
}

// first rewinds the cursor before it is read. Once the entries run out, every call fails with
// no-more-files until Process32FirstW rewinds. For example, with three entries, First gives entry
// 0, Next gives 1 and then 2, and the third Next fails.
bool CopyEntry(Handle snapshot, ProcessEntry32W* entry, bool first) {
  if (entry == nullptr) return sim::detail::Fail(kErrorInvalidParameter);
  const std::shared_ptr<ProcessSnapshot> found = LookupSnapshot(snapshot);
  if (!found) return false;
  std::lock_guard<std::mutex> lock(found->mutex);
  if (first) found->next = 0;
  if (found->next >= found->entries.size()) return sim::detail::Fail(kErrorNoMoreFiles);
  *entry = found->entries[found->next++];
  return true;
}

}  // namespace

// The process id is ignored, and the flags need only include the process bit. The list is taken in
// full here, so processes that start or end later never show in this snapshot.
Handle CreateToolhelp32Snapshot(std::uint32_t flags, std::uint32_t /*processId*/) {
  if ((flags & kTh32csSnapProcess) == 0) {
    sim::detail::Fail(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  KernelObject object;
  object.kind = KernelObject::Kind::kSnapshot;
  object.snapshot = std::make_shared<ProcessSnapshot>();
  object.snapshot->entries = RunningProcesses();
  return sim::detail::AddHandle(std::move(object));
}

bool Process32FirstW(Handle snapshot, ProcessEntry32W* entry) {
  return CopyEntry(snapshot, entry, true);
}

bool Process32NextW(Handle snapshot, ProcessEntry32W* entry) {
  return CopyEntry(snapshot, entry, false);
}

}  // namespace platform
