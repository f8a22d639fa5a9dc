#include "platform/handle.h"

#include <windows.h>

namespace platform {

bool CloseHandle(Handle handle) {
  return ::CloseHandle(handle) != FALSE;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

std::uint32_t GetLastError() {
  return ::GetLastError();
}

}  // namespace platform
