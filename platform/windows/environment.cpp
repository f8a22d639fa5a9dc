/*
 * Forwards environment-variable reads and writes to Windows, turning the setter's BOOL into bool
 * and checking the not-found error code at compile time.
 */
#include "platform/environment.h"

#include <windows.h>

namespace platform {

static_assert(kErrorEnvvarNotFound == ERROR_ENVVAR_NOT_FOUND);

bool SetEnvironmentVariableA(const char* name, const char* value) {
  return ::SetEnvironmentVariableA(name, value) != FALSE;
}

std::uint32_t GetEnvironmentVariableA(const char* name, char* buffer, std::uint32_t size) {
  return ::GetEnvironmentVariableA(name, buffer, size);
}

}  // namespace platform
