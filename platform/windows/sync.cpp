#include "platform/sync.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kThreadTerminate == THREAD_TERMINATE);
static_assert(kDuplicateSameAccess == DUPLICATE_SAME_ACCESS);

Handle CreateEventW(bool manualReset, bool initialState) {
  return FromNative(
      ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr));
}

bool SetEvent(Handle event) {
  return ::SetEvent(event) != FALSE;
}

Handle CreateMutexW(const wchar_t* name) {
  return FromNative(::CreateMutexW(nullptr, FALSE, name));
}

Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name) {
  return FromNative(::OpenMutexW(desiredAccess, FALSE, name));
}

Handle GetCurrentThread() {
  return FromNative(::GetCurrentThread());
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options) {
  HANDLE duplicate = nullptr;
  const bool ok = ::DuplicateHandle(sourceProcess, sourceHandle, targetProcess, &duplicate,
                                    desiredAccess, inheritHandle ? TRUE : FALSE, options) != FALSE;
  *targetHandle = FromNative(duplicate);
  return ok;
}

bool CancelSynchronousIo(Handle thread) {
  return ::CancelSynchronousIo(thread) != FALSE;
}

}  // namespace platform
