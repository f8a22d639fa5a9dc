/*
 * Thin wrappers pass the boundary's handle, wait and last-error calls straight to the Win32
 * functions of the same names. The static_asserts pin each boundary constant to the SDK value it
 * must equal, so callers can compare these results with the boundary constants without including
 * windows.h.
 */
#include "platform/handle.h"

#include <windows.h>

namespace platform {

// If any boundary constant ever differs from its SDK value, the build fails here instead of a
// comparison quietly missing at run time.
static_assert(kHandleFlagInherit == HANDLE_FLAG_INHERIT);
static_assert(kWaitObject0 == WAIT_OBJECT_0);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kWaitFailed == WAIT_FAILED);
static_assert(kInfinite == INFINITE);

static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorNoMoreFiles == ERROR_NO_MORE_FILES);
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorBrokenPipe == ERROR_BROKEN_PIPE);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(kErrorModNotFound == ERROR_MOD_NOT_FOUND);
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kErrorBadExeFormat == ERROR_BAD_EXE_FORMAT);
static_assert(kErrorDirectory == ERROR_DIRECTORY);
static_assert(kErrorNoData == ERROR_NO_DATA);
static_assert(kErrorNotFound == ERROR_NOT_FOUND);

bool CloseHandle(Handle handle) {
  return ::CloseHandle(handle) != FALSE;
}

// flags is written only on success; on failure it keeps what the caller had, and GetLastError
// gives the reason.
bool GetHandleInformation(Handle handle, std::uint32_t* flags) {
  DWORD read = 0;
  if (!::GetHandleInformation(handle, &read)) return false;
  *flags = read;
  return true;
}

// The SDK's wait code comes back unchanged, to be compared with kWaitObject0, kWaitTimeout or
// kWaitFailed; kInfinite as the timeout waits without limit.
std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

std::uint32_t GetLastError() {
  return ::GetLastError();
}

}  // namespace platform
