// Events on the simulated host. Not part of any interface.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/handle.h"

namespace platform::sim::detail {

struct EventObject {
  explicit EventObject(bool manual, bool initial) : manualReset(manual), signalled(initial) {}
  const bool manualReset;
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled;
};

// WaitForSingleObject's result when the handle is an event; nothing for
// any other handle.
std::optional<std::uint32_t> WaitForEventHandle(Handle handle, std::uint32_t milliseconds);

}  // namespace platform::sim::detail
