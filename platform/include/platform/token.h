// Access tokens: what the engine asks of the token a process runs with.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Token access rights.
inline constexpr std::uint32_t kTokenQuery = 0x0008;

// TOKEN_INFORMATION_CLASS values.
inline constexpr std::uint32_t kTokenElevation = 20;

// TOKEN_ELEVATION.
struct TokenElevation {
  // Nonzero when the token is elevated.
  std::uint32_t tokenIsElevated = 0;
};

// Opens the token of a process whose handle has
// PROCESS_QUERY_LIMITED_INFORMATION access; closed with CloseHandle.
bool OpenProcessToken(Handle process, std::uint32_t desiredAccess, Handle* token);

// Copies the information of the class into the buffer of length bytes, and
// the size it needs into *returnLength. A buffer that is too small fails
// with ERROR_INSUFFICIENT_BUFFER, *returnLength then saying how much it takes.
bool GetTokenInformation(Handle token, std::uint32_t informationClass, void* information,
                         std::uint32_t length, std::uint32_t* returnLength);

}  // namespace platform
