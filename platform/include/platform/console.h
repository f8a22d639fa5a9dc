// The process's standard devices.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// GetStdHandle's device numbers.
inline constexpr std::uint32_t kStdInputHandle = static_cast<std::uint32_t>(-10);
inline constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
inline constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);

// The handle of a standard device, the same on every call. It is the
// process's own: CloseHandle on it closes the device for the whole process,
// the C runtime's streams on it included, and later calls still return the
// closed value. Another device number gives INVALID_HANDLE_VALUE with
// ERROR_INVALID_HANDLE.
Handle GetStdHandle(std::uint32_t standardDevice);

}  // namespace platform
