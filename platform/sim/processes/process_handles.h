// Process and thread handles on the simulated host. Not part of any
// interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "platform/handle.h"
#include "platform/sim/identity.h"
#include "process_end.h"
#include "sim_internal.h"

namespace platform::sim::detail {

inline constexpr std::uint32_t kProcessAllAccess = 0x001FFFFF;
// GetCurrentProcess(): (HANDLE)-1, as on Windows.
inline const Handle kCurrentProcess = kInvalidHandleValue;

// A pidfd for the process; -1 where the kernel offers none.
int PidFd(pid_t pid);
void Kill(const ProcessRecord& record);
// The process behind a handle that has the access; a thread handle stands
// for its process where threadAllowed. Without one, the last error says why.
std::shared_ptr<ProcessRecord> LookupProcess(Handle handle, std::uint32_t access,
                                             bool threadAllowed);
Handle AddProcessHandle(const std::shared_ptr<ProcessRecord>& record, KernelObject::Kind kind,
                        std::uint32_t access);
// Whether a process running as the caller may open one running as the
// target for the access.
bool Grants(const Identity& caller, const Identity& target, std::uint32_t access);

}  // namespace platform::sim::detail
