// For the boundary's implementations only: places the pieces of a result
// that Windows returns in the caller's buffer (a list of structures and the
// texts and addresses they point to). Without a buffer it only measures:
// each piece then lives in scratch memory of its own, so that one function
// builds the result in both passes.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace platform::detail {

class ResultArena {
 public:
  ResultArena() = default;
  explicit ResultArena(void* buffer) : buffer_(static_cast<unsigned char*>(buffer)) {}

  template <class T>
  T* New() {
    return new (Allocate(sizeof(T), alignof(T))) T();
  }

  template <class Char>
  Char* Copy(const std::basic_string<Char>& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(Char);
    auto* copy = static_cast<Char*>(Allocate(bytes, alignof(Char)));
    std::memcpy(copy, text.c_str(), bytes);
    return copy;
  }

  void* CopyBytes(const void* bytes, std::size_t size, std::size_t alignment) {
    void* copy = Allocate(size, alignment);
    std::memcpy(copy, bytes, size);
    return copy;
  }

  std::size_t Used() const { return used_; }

 private:
  void* Allocate(std::size_t size, std::size_t alignment) {
    used_ = (used_ + alignment - 1) / alignment * alignment;
    void* at = nullptr;
    if (buffer_ != nullptr) {
      at = buffer_ + used_;
    } else {
      scratch_.push_back(std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1));
      at = scratch_.back().get();
    }
    used_ += size;
    return at;
  }

  unsigned char* buffer_ = nullptr;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<std::max_align_t[]>> scratch_;
};

// Appends entries to a singly linked list (entries with a Next member)
// through its tail pointer.
template <class Entry>
class ListTail {
 public:
  explicit ListTail(Entry** head) : next_(head) {}
  Entry* Append(ResultArena& arena) {
    Entry* entry = arena.New<Entry>();
    *next_ = entry;
    next_ = &entry->Next;
    return entry;
  }

 private:
  Entry** next_;
};

}  // namespace platform::detail
