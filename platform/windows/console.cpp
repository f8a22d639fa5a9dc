/*
 * Maps the standard-device lookup onto Windows, checking at compile time that each platform device
 * constant equals its Windows value.
 */
#include "platform/console.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kStdInputHandle == STD_INPUT_HANDLE);
static_assert(kStdOutputHandle == STD_OUTPUT_HANDLE);
static_assert(kStdErrorHandle == STD_ERROR_HANDLE);

Handle GetStdHandle(std::uint32_t standardDevice) {
  return FromNative(::GetStdHandle(standardDevice));
}

}  // namespace platform
