// Time: the wall clock as the C runtime reports it, and the system's steady
// tick count.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// _time64: whole seconds since 1970.
std::int64_t CurrentTimeSeconds();

// _localtime64_s.
bool LocalTime(std::int64_t secondsSince1970, std::tm* out);

// Suspends the calling thread; 0 gives up the rest of its time slice,
// INFINITE (kInfinite in platform/handle.h) never returns.
void Sleep(std::uint32_t milliseconds);

// Milliseconds since the system started. Steady: it never goes back and does
// not follow changes of the wall clock.
std::uint64_t GetTickCount64();

}  // namespace platform
