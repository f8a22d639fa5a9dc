// The machine's clock is the host's, unless a tool or test stopped it at a
// given time (platform::sim::SetClock), which every process of the machine
// then reads.
#include "platform/clock.h"

#include <ctime>
#include <fstream>

#include "sim_internal.h"

namespace platform {

std::int64_t CurrentTimeSeconds() {
  std::ifstream clock(sim::detail::ClockFile());
  std::int64_t stopped = 0;
  if (clock >> stopped) return stopped;
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool LocalTime(std::int64_t secondsSince1970, std::tm* out) {
  const std::time_t time = static_cast<std::time_t>(secondsSince1970);
  return out != nullptr && ::localtime_r(&time, out) != nullptr;
}

}  // namespace platform
