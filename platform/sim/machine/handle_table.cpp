// The process-wide handle table. Handle values are opaque numbers, never null
// nor INVALID_HANDLE_VALUE, and never reused while the process runs.
#include <fcntl.h>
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

// Never destroyed: as on Windows, handles stay open until the process is
// gone, and the standard devices among them serve whatever still writes
// while the program's statics are torn down.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

// Descriptors 0 to 2 are the standard devices. Linux would hand a free one
// to the next file opened, which would then take the C runtime's output; a
// closed one is kept taken by a descriptor that fails every read and write,
// as the runtime's calls fail on a closed Windows standard handle.
PipeEnd::~PipeEnd() {
  if (fd > STDERR_FILENO) {
    ::close(fd);
    return;
  }
  const int dead = ::open("/dev/null", O_PATH | O_CLOEXEC);
  if (dead < 0 || ::dup2(dead, fd) < 0) ::close(fd);
  if (dead >= 0) ::close(dead);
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

std::shared_ptr<PipeEnd> LookupDescriptor(Handle handle, bool* file) {
  std::optional<KernelObject> object = LookupHandle(handle);
  if (!object) return nullptr;
  if (object->kind != KernelObject::Kind::kPipe && object->kind != KernelObject::Kind::kFile) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  *file = object->kind == KernelObject::Kind::kFile;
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
