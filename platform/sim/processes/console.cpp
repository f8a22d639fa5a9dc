// A sim process's standard devices are its descriptors 0, 1 and 2, each
// entered in the handle table the first time it is asked for.
#include "platform/console.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>

#include "sim_internal.h"

namespace platform {

namespace {

class StandardHandles {
 public:
  Handle Get(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle& handle = handles_[static_cast<std::size_t>(fd)];
    if (handle == nullptr) {
      sim::detail::KernelObject object;
      object.kind = sim::detail::KernelObject::Kind::kPipe;
      object.pipe = std::make_shared<sim::detail::PipeEnd>(fd);
      handle = sim::detail::AddHandle(std::move(object));
    }
    return handle;
  }

 private:
  std::mutex mutex_;
  std::array<Handle, 3> handles_{};
};

StandardHandles& Standard() {
  static StandardHandles handles;
  return handles;
}

}  // namespace

Handle GetStdHandle(std::uint32_t standardDevice) {
  switch (standardDevice) {
    case kStdInputHandle:
      return Standard().Get(STDIN_FILENO);
    case kStdOutputHandle:
      return Standard().Get(STDOUT_FILENO);
    case kStdErrorHandle:
      return Standard().Get(STDERR_FILENO);
    default:
      sim::detail::SetLastError(kErrorInvalidHandle);
      return kInvalidHandleValue;
  }
}

}  // namespace platform
