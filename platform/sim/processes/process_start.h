// Starting a process on the simulated host. Not part of any interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "child_setup.h"
#include "platform/process.h"
#include "platform/sim/identity.h"

namespace platform::sim::detail {

// CreateProcessA and CreateProcessW, once the command line is in both forms.
// Fault rules reach the start by call and command line. The child runs as
// we do, or as the identity given (a service as its account).
bool StartProcess(const char* call, const std::optional<std::wstring>& applicationName,
                  const CommandLine& line, bool inheritHandles, std::uint32_t creationFlags,
                  const char* environment, const char* currentDirectory,
                  const StartupInfo& startupInfo, ProcessInformation* processInformation,
                  const std::optional<Identity>& identity = std::nullopt);

}  // namespace platform::sim::detail
