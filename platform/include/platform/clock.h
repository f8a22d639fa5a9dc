// Wall-clock time as the C runtime reports it.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// _time64: whole seconds since 1970.
std::int64_t CurrentTimeSeconds();

// _localtime64_s.
bool LocalTime(std::int64_t secondsSince1970, std::tm* out);

}  // namespace platform
