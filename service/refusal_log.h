// The log of refused pipe clients at a bounded rate, so that a program that
// connects in a loop can neither rotate the tunnel log away nor slow the
// listener with its writes: the first refusal of a window is logged as it
// is, the ones after it only counted, and the count is logged once the
// window has passed (with the next refusal, or when the log ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norvane {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  RefusalLog() = default;
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void Refused(const std::string& line);

 private:
  void LogCount();

  bool windowOpen_ = false;
  Clock::time_point windowStart_;
  std::uint64_t unlogged_ = 0;
};

}  // namespace norvane
