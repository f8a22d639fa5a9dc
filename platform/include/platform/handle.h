// Kernel object handles as the Windows API hands them out.
#pragma once

#include <cstdint>

namespace platform {

using Handle = void*;

inline const Handle kInvalidHandleValue = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));

// A field "holds a handle" when it is neither null nor INVALID_HANDLE_VALUE.
inline bool HoldsHandle(Handle handle) {
  return handle != nullptr && handle != kInvalidHandleValue;
}

bool CloseHandle(Handle handle);

// WaitForSingleObject results.
inline constexpr std::uint32_t kWaitObject0 = 0x00000000;
inline constexpr std::uint32_t kWaitTimeout = 0x00000102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds);

// Thread-local error code of the last failed call, with Windows' values.
std::uint32_t GetLastError();

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
// "The pipe is being closed"; IP Helper's "no data" as well.
inline constexpr std::uint32_t kErrorNoData = 232;
// The end of an enumeration (registry keys, device information sets).
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorDirectory = 267;
inline constexpr std::uint32_t kErrorNotFound = 1168;

}  // namespace platform
