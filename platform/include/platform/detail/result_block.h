// For the boundary's implementations only: the arrays that the WFP
// enumerations return, which Windows allocates for the caller as one block
// freed with one call (FwpmFreeMemory0).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "platform/detail/result_arena.h"

namespace platform::detail {

// An array of count pointers to entries at the start of one block from
// malloc, each entry filled by fill(arena, index, entry) with its texts and
// values placed in the same block; null for none, or when memory runs out.
// fill runs twice, measuring and then filling.
template <class Entry, class Fill>
Entry** BuildEntryArray(std::size_t count, Fill fill) {
  if (count == 0) return nullptr;
  const auto build = [&](ResultArena& arena) {
    const std::vector<Entry*> none(count, nullptr);
    auto** array =
        static_cast<Entry**>(arena.CopyBytes(none.data(), count * sizeof(Entry*), alignof(Entry*)));
    for (std::size_t index = 0; index < count; ++index) {
      array[index] = arena.New<Entry>();
      fill(arena, index, array[index]);
    }
    return array;
  };
  ResultArena measure;
  build(measure);
  void* block = std::malloc(measure.Used());
  if (block == nullptr) return nullptr;
  ResultArena placed(block);
  return build(placed);
}

inline void FreeEntryArray(void* block) {
  std::free(block);
}

}  // namespace platform::detail
