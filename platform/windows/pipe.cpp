/*
 * Makes anonymous pipes and does synchronous reads, writes and peeks on pipe handles, plus
 * toggling a handle's inheritance.
 */
#include "platform/pipe.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

// Both ends share the inherit flag. A buffer size of 0 lets Windows choose. The ends are written
// only on success.
bool CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = inheritable ? TRUE : FALSE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, 0)) return false;
  *readEnd = FromNative(read);
  *writeEnd = FromNative(write);
  return true;
}

// Only the inherit bit changes; the handle's other flags are left as they are.
bool SetHandleInheritable(Handle handle, bool inheritable) {
  return ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT,
                                inheritable ? HANDLE_FLAG_INHERIT : 0) != FALSE;
}

// bytesRead is written even on failure. A read fails with kErrorBrokenPipe once every write end
// has closed.
bool ReadFile(Handle handle, void* buffer, std::uint32_t bytesToRead, std::uint32_t* bytesRead) {
  DWORD read = 0;
  const bool ok = ::ReadFile(handle, buffer, bytesToRead, &read, nullptr) != FALSE;
  *bytesRead = read;
  return ok;
}

bool WriteFile(Handle handle, const void* buffer, std::uint32_t bytesToWrite,
               std::uint32_t* bytesWritten) {
  DWORD written = 0;
  const bool ok = ::WriteFile(handle, buffer, bytesToWrite, &written, nullptr) != FALSE;
  *bytesWritten = written;
  return ok;
}

// The peek copies no data; it only reports how many bytes are ready and returns at once.
bool PeekNamedPipe(Handle handle, std::uint32_t* totalBytesAvailable) {
  DWORD available = 0;
  const bool ok = ::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) != FALSE;
  *totalBytesAvailable = available;
  return ok;
}

}  // namespace platform
