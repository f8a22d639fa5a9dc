// Starting a process on the simulated host. Not part of any interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "child_setup.h"
#include "platform/process.h"

namespace platform::sim::detail {

// CreateProcessA and CreateProcessW, once the command line is in both forms.
// Fault rules reach the start by call and command line.
bool StartProcess(const char* call, const std::optional<std::wstring>& applicationName,
                  const CommandLine& line, bool inheritHandles, std::uint32_t creationFlags,
                  const char* environment, const char* currentDirectory,
                  const StartupInfo& startupInfo, ProcessInformation* processInformation);

}  // namespace platform::sim::detail
