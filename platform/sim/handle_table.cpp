// The process-wide handle table. Handle values are opaque numbers, never null
// nor INVALID_HANDLE_VALUE, and never reused while the process runs.
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/handle.h"
#include "platform/process.h"
#include "sim_internal.h"

namespace platform {

namespace sim::detail {

namespace {

class HandleTable {
 public:
  Handle Add(KernelObject object) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ += kStep;
    objects_.emplace(next_, std::move(object));
    return reinterpret_cast<Handle>(next_);
  }

  std::optional<KernelObject> Lookup(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<KernelObject> Remove(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == objects_.end()) return std::nullopt;
    KernelObject object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  // Multiples of four, as Windows hands them out.
  static constexpr std::uintptr_t kStep = 4;

  std::mutex mutex_;
  std::uintptr_t next_ = 0x100;
  std::unordered_map<std::uintptr_t, KernelObject> objects_;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

PipeEnd::~PipeEnd() {
  ::close(fd);
}

Handle AddHandle(KernelObject object) {
  return Table().Add(std::move(object));
}

std::optional<KernelObject> LookupHandle(Handle handle) {
  std::optional<KernelObject> object = Table().Lookup(handle);
  if (!object) SetLastError(kErrorInvalidHandle);
  return object;
}

std::shared_ptr<PipeEnd> LookupPipe(Handle handle) {
  std::optional<KernelObject> object = LookupHandle(handle);
  if (!object) return nullptr;
  if (object->kind != KernelObject::Kind::kPipe) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return object->pipe;
}

}  // namespace sim::detail

bool CloseHandle(Handle handle) {
  // GetCurrentProcess()'s pseudo handle is no entry of the table.
  if (handle == GetCurrentProcess()) return true;
  // The object is released outside the table's lock: closing the last handle
  // of a process may hand it to the reaper.
  std::optional<sim::detail::KernelObject> object = sim::detail::Table().Remove(handle);
  if (!object) return sim::detail::Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace platform
