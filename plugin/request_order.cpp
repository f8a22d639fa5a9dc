/*
 * Hands out increasing places and keeps the unfinished ones in a set; a waiter proceeds once its
 * place is the smallest open, and each finish wakes every waiter.
 */
#include "plugin/request_order.h"

namespace tavilo {

std::uint64_t RequestOrder::Arrive() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t place = next_++;
  open_.insert(place);
  return place;
}

void RequestOrder::AwaitTurn(std::uint64_t place) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return *open_.begin() == place; });
}

void RequestOrder::Finish(std::uint64_t place) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(place);
  }
  finished_.notify_all();
}

}  // namespace tavilo
