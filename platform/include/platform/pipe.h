// Anonymous pipes and reads and writes on handles.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// CreatePipe with a default buffer size; both ends inheritable when asked.
// The ends are written only when it succeeds.
bool CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable);

// SetHandleInformation(handle, HANDLE_FLAG_INHERIT, ...).
bool SetHandleInheritable(Handle handle, bool inheritable);

bool ReadFile(Handle handle, void* buffer, std::uint32_t bytesToRead, std::uint32_t* bytesRead);
bool WriteFile(Handle handle, const void* buffer, std::uint32_t bytesToWrite,
               std::uint32_t* bytesWritten);

// PeekNamedPipe reporting only the total bytes available.
bool PeekNamedPipe(Handle handle, std::uint32_t* totalBytesAvailable);

}  // namespace platform
