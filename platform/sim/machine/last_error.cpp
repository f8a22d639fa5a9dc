/*
 * Keeps a per-thread last error code and maps host errno values onto its codes. Fail and
 * FailFromErrno set that code and return false, so a failing call can set the error and return in
 * one statement.
 */
#include <cerrno>
#include <cstdint>

#include "platform/handle.h"
#include "sim_internal.h"

namespace platform {

namespace {

// thread_local gives each thread its own value, so a call on one thread never changes what
// GetLastError reports on another.
thread_local std::uint32_t lastError = 0;

}  // namespace

std::uint32_t GetLastError() {
  return lastError;
}

namespace sim::detail {

void SetLastError(std::uint32_t error) {
  lastError = error;
}

// Each errno value with no case below becomes kErrorGenFailure.
std::uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ENOSPC:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

bool FailFromErrno() {
  return Fail(ErrorFromErrno(errno));
}

bool Fail(std::uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace sim::detail

}  // namespace platform
