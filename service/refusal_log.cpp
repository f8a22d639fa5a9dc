/*
 * Logs pipe refusals at a bounded rate: a logged refusal opens a window, later refusals inside it
 * are only counted, and the count is written when a refusal after the window opens the next one,
 * or at destruction.
 */
#include "service/refusal_log.h"

#include "engine/tunnel_log.h"

namespace norvane {

RefusalLog::~RefusalLog() {
  LogCount();
}

void RefusalLog::Refused(const std::string& line) {
  const Clock::time_point now = Clock::now();
  if (windowOpen_ && now - windowStart_ < kWindow) {
    ++unlogged_;
    return;
  }
  LogCount();
  windowOpen_ = true;
  windowStart_ = now;
  WriteTunnelLog(line);
}

void RefusalLog::LogCount() {
  if (unlogged_ == 0) return;
  WriteTunnelLog("IPC reject: " + std::to_string(unlogged_) +
                 " more refused connections not logged");
  unlogged_ = 0;
}

}  // namespace norvane
