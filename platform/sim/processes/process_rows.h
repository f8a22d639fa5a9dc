// The process table as the sim's own units use it. Not part of any interface.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/handle.h"
#include "platform/sim/identity.h"
#include "platform/sim/processes.h"

namespace platform::sim::detail {

// The two processes every Windows machine has: the System Idle Process and
// System. They have no rows: the sim runs no such processes.
inline constexpr std::uint32_t kIdleProcessId = 0;
inline constexpr std::uint32_t kSystemProcessId = 4;

// The calling process's row; a process that the sim did not start is added
// to the table here, with its Linux parent, its executable's Windows path
// and the identity NORVANE_SIM_ACCOUNT names.
ProcessRow& OwnRow(ProcessTable& table);

// The identity in the row of the process a handle with the access names;
// without it, the last error says why.
std::optional<Identity> IdentityOfProcessHandle(Handle process, std::uint32_t access);

// The identity a process that the sim did not start runs as.
Identity IdentityFromEnvironment();

}  // namespace platform::sim::detail
