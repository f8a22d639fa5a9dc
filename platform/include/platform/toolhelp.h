// Snapshots of the machine's processes (the Tool Help library).
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

inline constexpr std::uint32_t kTh32csSnapProcess = 0x00000002;

inline constexpr std::uint32_t kMaxPath = 260;

// The PROCESSENTRY32W fields the engine reads.
struct ProcessEntry32W {
  std::uint32_t th32ProcessID = 0;
  std::uint32_t th32ParentProcessID = 0;
  // The file name of the process's program, without its folder.
  wchar_t szExeFile[kMaxPath] = {};
};

// A snapshot of the processes running now (flags TH32CS_SNAPPROCESS; the
// process id is ignored for it). INVALID_HANDLE_VALUE on failure; the
// snapshot is closed with CloseHandle (a UniqueHandle owns it).
Handle CreateToolhelp32Snapshot(std::uint32_t flags, std::uint32_t processId);

// The snapshot's first process, and each next one; false with
// ERROR_NO_MORE_FILES after the last.
bool Process32FirstW(Handle snapshot, ProcessEntry32W* entry);
bool Process32NextW(Handle snapshot, ProcessEntry32W* entry);

}  // namespace platform
