#include "platform/sync.h"

#include <windows.h>

namespace platform {

static_assert(kThreadTerminate == THREAD_TERMINATE);
static_assert(kDuplicateSameAccess == DUPLICATE_SAME_ACCESS);

Handle CreateEventW(bool manualReset, bool initialState) {
  return ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
}

bool SetEvent(Handle event) {
  return ::SetEvent(event) != FALSE;
}

Handle GetCurrentThread() {
  return ::GetCurrentThread();
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options) {
  return ::DuplicateHandle(sourceProcess, sourceHandle, targetProcess, targetHandle, desiredAccess,
                           inheritHandle ? TRUE : FALSE, options) != FALSE;
}

bool CancelSynchronousIo(Handle thread) {
  return ::CancelSynchronousIo(thread) != FALSE;
}

}  // namespace platform
