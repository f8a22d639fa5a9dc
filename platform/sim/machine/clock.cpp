// The machine's clock is the host's, unless a tool or test stopped it at a
// given time (platform::sim::SetClock), which every process of the machine
// then reads. The tick count is the host's boot-time clock, which counts
// suspended time as Windows' tick count does, and is never stopped.
#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/handle.h"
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

void Sleep(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == kInfinite) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint64_t GetTickCount64() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace platform
