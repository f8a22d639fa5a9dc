// The order in which the connection requests ("startVless", "stopVless",
// "restartVless") arrived on the platform thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tavilo {

// A start or restart runs once every request that arrived before it has
// finished, so that a request that ends late never stops the session of a
// later one, nor overwrites the state that one set. A stop has its place
// too but waits for none: it overtakes a start that is still connecting,
// which then stops what it started.
class RequestOrder {
 public:
  // The next place; taken on the platform thread as the call arrives.
  std::uint64_t Arrive();
  // Waits until every request before the place has finished.
  void AwaitTurn(std::uint64_t place);
  void Finish(std::uint64_t place);

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::uint64_t next_ = 0;
  // The places whose requests have not finished.
  std::set<std::uint64_t> open_;
};

}  // namespace tavilo
