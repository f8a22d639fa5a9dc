/*
 * Opens a process token and queries it, translating between the platform handle type and the
 * native HANDLE. The static asserts tie the header's constants and TokenElevation layout to
 * Windows' own.
 */
#include "platform/token.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kTokenQuery == TOKEN_QUERY);
static_assert(kTokenElevation == ::TokenElevation);
static_assert(sizeof(platform::TokenElevation) == sizeof(TOKEN_ELEVATION));

bool OpenProcessToken(Handle process, std::uint32_t desiredAccess, Handle* token) {
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(process, desiredAccess, &opened)) return false;
  *token = FromNative(opened);
  return true;
}

bool GetTokenInformation(Handle token, std::uint32_t informationClass, void* information,
                         std::uint32_t length, std::uint32_t* returnLength) {
  DWORD needed = 0;
  const BOOL done = ::GetTokenInformation(
      token, static_cast<TOKEN_INFORMATION_CLASS>(informationClass), information, length, &needed);
  *returnLength = needed;
  return done != FALSE;
}

}  // namespace platform
