/*
 * Forwards the platform current-directory query unchanged to the Windows wide-character
 * GetCurrentDirectoryW.
 */
#include <windows.h>

#include "platform/file_system.h"

namespace platform {

std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer) {
  return ::GetCurrentDirectoryW(bufferLength, buffer);
}

}  // namespace platform
