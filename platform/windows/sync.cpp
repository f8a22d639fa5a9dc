/*
 * Wraps Windows synchronization and handle calls: events, mutexes, boundary descriptors, private
 * namespaces, handle duplication and cancelling blocked I/O. Returned handles go through
 * FromNative. Optional security attributes are converted by NativeAttributes, which lives only for
 * the duration of one call.
 */
#include "platform/sync.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kThreadTerminate == THREAD_TERMINATE);
static_assert(kDuplicateSameAccess == DUPLICATE_SAME_ACCESS);

// Unnamed, with default security.
Handle CreateEventW(bool manualReset, bool initialState) {
  return FromNative(
      ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr));
}

bool SetEvent(Handle event) {
  return ::SetEvent(event) != FALSE;
}

namespace {

// pointer refers to this object's own value member, so a copy would point at the original. It is
// built and used within one call only.
struct NativeAttributes {
  explicit NativeAttributes(const SecurityAttributes* attributes) {
    value.nLength = sizeof value;
    if (attributes != nullptr) {
      value.lpSecurityDescriptor = attributes->securityDescriptor;
      value.bInheritHandle = attributes->inheritHandle ? TRUE : FALSE;
    }
    // A null pointer lets Windows apply its default security and makes the handle non-inheritable.
    pointer = attributes != nullptr ? &value : nullptr;
  }
  SECURITY_ATTRIBUTES value{};
  SECURITY_ATTRIBUTES* pointer = nullptr;
};

}  // namespace

Handle CreateMutexW(const wchar_t* name) {
  return CreateMutexW(nullptr, name);
}

Handle CreateMutexW(const SecurityAttributes* attributes, const wchar_t* name) {
  NativeAttributes native(attributes);
  // FALSE means the new mutex is not owned by the calling thread.
  return FromNative(::CreateMutexW(native.pointer, FALSE, name));
}

BoundaryDescriptorHandle CreateBoundaryDescriptorW(const wchar_t* name, std::uint32_t flags) {
  return static_cast<BoundaryDescriptorHandle>(::CreateBoundaryDescriptorW(name, flags));
}

// Windows takes the handle by address and may replace it, so the result is written back even on
// failure.
bool AddSIDToBoundaryDescriptor(BoundaryDescriptorHandle* descriptor, SidPointer sid) {
  HANDLE native = *descriptor;
  const bool added = ::AddSIDToBoundaryDescriptor(&native, sid) != FALSE;
  *descriptor = static_cast<BoundaryDescriptorHandle>(native);
  return added;
}

void DeleteBoundaryDescriptor(BoundaryDescriptorHandle descriptor) {
  ::DeleteBoundaryDescriptor(descriptor);
}

PrivateNamespaceHandle CreatePrivateNamespaceW(const SecurityAttributes* attributes,
                                               BoundaryDescriptorHandle boundary,
                                               const wchar_t* aliasPrefix) {
  NativeAttributes native(attributes);
  return static_cast<PrivateNamespaceHandle>(
      ::CreatePrivateNamespaceW(native.pointer, boundary, aliasPrefix));
}

PrivateNamespaceHandle OpenPrivateNamespaceW(BoundaryDescriptorHandle boundary,
                                             const wchar_t* aliasPrefix) {
  return static_cast<PrivateNamespaceHandle>(::OpenPrivateNamespaceW(boundary, aliasPrefix));
}

bool ClosePrivateNamespace(PrivateNamespaceHandle handle, std::uint32_t flags) {
  return ::ClosePrivateNamespace(handle, flags) != FALSE;
}

Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name) {
  return FromNative(::OpenMutexW(desiredAccess, FALSE, name));
}

// Returns a pseudo-handle that means "the current thread" wherever it is used. DuplicateHandle
// turns it into a real handle.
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
