// For the boundary only: the read of a list that can grow between two calls
// (an adapter that comes up), as GetAdaptersAddresses' documentation asks
// for it, shared by its callers on either side of the boundary.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::detail {

// Calls read(buffer, &size) with a buffer of 15 KB and, while it answers
// overflow, again with one of the size it returned, three calls at most.
// Returns the last call's result; the buffer, aligned for pointers, holds
// what the call wrote only when that is success (0) and is empty otherwise.
template <class Read>
std::uint32_t ReadGrowingList(Read read, std::uint32_t overflow,
                              std::vector<std::uint64_t>* buffer) {
  constexpr std::uint32_t kFirstBytes = 15000;
  constexpr int kCalls = 3;
  std::uint32_t size = kFirstBytes;
  std::uint32_t result = overflow;
  for (int call = 0; call < kCalls && result == overflow; ++call) {
    buffer->assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    result = read(static_cast<void*>(buffer->data()), &size);
  }
  if (result != 0) buffer->clear();
  return result;
}

}  // namespace platform::detail
