/*
 * Returns the host working directory as a Windows path. A null or too small buffer gets back the
 * length needed counting the terminator; a fitting one gets back the length without it.
 */
#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/sim/machine.h"
#include "sim_internal.h"

namespace platform {

std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer) {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) {
    sim::detail::SetLastError(sim::detail::ErrorFromErrno(error.value()));
    return 0;
  }
  const std::wstring path = sim::WindowsPathOf(current);
  // A 4-character path with bufferLength 4 returns 5 and copies nothing; with bufferLength 5 it
  // copies the path and terminator and returns 4.
  if (buffer == nullptr || path.size() >= bufferLength) {
    return static_cast<std::uint32_t>(path.size() + 1);
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = L'\0';
  return static_cast<std::uint32_t>(path.size());
}

}  // namespace platform
