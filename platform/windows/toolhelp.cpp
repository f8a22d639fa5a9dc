/*
 * Takes a process snapshot and walks it, copying each native entry into the trimmed
 * ProcessEntry32W. Only the process ID, parent ID and executable name carry over. Process32FirstW
 * starts a walk and Process32NextW continues it until it returns false.
 */
#include "platform/toolhelp.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <iterator>

#include "native_handle.h"

namespace platform {

static_assert(kTh32csSnapProcess == TH32CS_SNAPPROCESS);
static_assert(kMaxPath == MAX_PATH);

namespace {

using ProcessWalk = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);

bool NextEntry(ProcessWalk walk, Handle snapshot, ProcessEntry32W* entry) {
  PROCESSENTRY32W found{};
  // The native walk calls need dwSize set on every entry they fill.
  found.dwSize = sizeof(found);
  if (!walk(snapshot, &found)) return false;
  entry->th32ProcessID = found.th32ProcessID;
  entry->th32ParentProcessID = found.th32ParentProcessID;
  // Copies the whole MAX_PATH buffer, terminator and any bytes after it included. kMaxPath is
  // asserted equal to MAX_PATH above.
  std::copy(std::begin(found.szExeFile), std::end(found.szExeFile), std::begin(entry->szExeFile));
  return true;
}

}  // namespace

Handle CreateToolhelp32Snapshot(std::uint32_t flags, std::uint32_t processId) {
  return FromNative(::CreateToolhelp32Snapshot(flags, processId));
}

bool Process32FirstW(Handle snapshot, ProcessEntry32W* entry) {
  return NextEntry(::Process32FirstW, snapshot, entry);
}

bool Process32NextW(Handle snapshot, ProcessEntry32W* entry) {
  return NextEntry(::Process32NextW, snapshot, entry);
}

}  // namespace platform
