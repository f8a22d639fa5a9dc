/*
 * Implements the platform clock and sleep calls on Windows through the C runtime's 64-bit time
 * functions and kernel32.
 */
#include "platform/clock.h"

#include <time.h>
#include <windows.h>

namespace platform {

std::int64_t CurrentTimeSeconds() {
  return _time64(nullptr);
}

bool LocalTime(std::int64_t secondsSince1970, std::tm* out) {
  const __time64_t seconds = secondsSince1970;
  // _localtime64_s returns zero on success, so any error code becomes false.
  return _localtime64_s(out, &seconds) == 0;
}

void Sleep(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

std::uint64_t GetTickCount64() {
  return ::GetTickCount64();
}

}  // namespace platform
