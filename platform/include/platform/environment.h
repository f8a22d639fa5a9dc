// The process's environment variables, which the processes it starts
// inherit unless they are given a block of their own.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kErrorEnvvarNotFound = 203;

// SetEnvironmentVariableA: sets the variable, or removes it when value is
// null; names and values in the ANSI code page. The change applies to the
// whole process at once.
bool SetEnvironmentVariableA(const char* name, const char* value);

// GetEnvironmentVariableA: the value into a buffer of size characters;
// returns its length without the terminator, or, when the buffer is too
// small, the size it needs with the terminator; 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set.
std::uint32_t GetEnvironmentVariableA(const char* name, char* buffer, std::uint32_t size);

}  // namespace platform
