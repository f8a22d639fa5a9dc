// Events, thread handles, handle duplication and the cancellation of a
// thread's synchronous I/O. WaitForSingleObject (platform/handle.h) waits on
// events as on processes.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/security.h"

namespace platform {

// An unnamed event with default security, not inheritable; null with the
// last error when it cannot be made.
Handle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(Handle event);

// A named mutex, not inheritable, made without taking ownership: the handle
// keeps the object in being, and the object goes with its last handle (or
// the end of the processes holding them). Any account may make one, under
// "Global\" too: SeCreateGlobalPrivilege guards only file mappings and
// symbolic links there. A name "ALIAS\NAME" lies in the private namespace
// this process opened under that alias (ERROR_PATH_NOT_FOUND without one).
// Opens the mutex when it exists already, with ERROR_ALREADY_EXISTS as the
// last error. Null with the last error when it cannot be made.
Handle CreateMutexW(const wchar_t* name);
// The same with a security descriptor for a new mutex.
Handle CreateMutexW(const SecurityAttributes* attributes, const wchar_t* name);
// Opens an existing named mutex; null with ERROR_FILE_NOT_FOUND when none
// of that name exists, ERROR_ACCESS_DENIED when its security refuses the
// access.
Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name);

// A boundary descriptor (CreateBoundaryDescriptorW): a name and the SIDs a
// process's token must hold to make a private namespace within it. Freed
// with DeleteBoundaryDescriptor.
struct BoundaryDescriptorObject;
using BoundaryDescriptorHandle = BoundaryDescriptorObject*;
BoundaryDescriptorHandle CreateBoundaryDescriptorW(const wchar_t* name, std::uint32_t flags);
// Adds a copy of the SID; the call may move the descriptor, so it takes
// the handle's place.
bool AddSIDToBoundaryDescriptor(BoundaryDescriptorHandle* descriptor, SidPointer sid);
void DeleteBoundaryDescriptor(BoundaryDescriptorHandle descriptor);
using UniqueBoundaryDescriptor =
    Owned<NullableHandleFamily<BoundaryDescriptorHandle, DeleteBoundaryDescriptor>>;

// A private namespace: objects named "ALIAS\NAME" by a process that holds
// it open under ALIAS. Only a process whose token holds every SID of the
// boundary may create it (ERROR_ACCESS_DENIED otherwise), ERROR_ALREADY_EXISTS
// when one of that boundary is in being; opening it is checked against the
// descriptor its creator gave. It stays in being while a process holds it;
// the objects made in it live by their own handles.
struct PrivateNamespaceObject;
using PrivateNamespaceHandle = PrivateNamespaceObject*;
PrivateNamespaceHandle CreatePrivateNamespaceW(const SecurityAttributes* attributes,
                                               BoundaryDescriptorHandle boundary,
                                               const wchar_t* aliasPrefix);
PrivateNamespaceHandle OpenPrivateNamespaceW(BoundaryDescriptorHandle boundary,
                                             const wchar_t* aliasPrefix);
bool ClosePrivateNamespace(PrivateNamespaceHandle handle, std::uint32_t flags);
inline void ClosePrivateNamespaceHandle(PrivateNamespaceHandle handle) {
  ClosePrivateNamespace(handle, 0);
}
using UniquePrivateNamespace =
    Owned<NullableHandleFamily<PrivateNamespaceHandle, ClosePrivateNamespaceHandle>>;

// The pseudo handle that stands for the calling thread; DuplicateHandle
// turns it into a real one.
Handle GetCurrentThread();

// Thread access rights.
inline constexpr std::uint32_t kThreadTerminate = 0x0001;

// DuplicateHandle options.
inline constexpr std::uint32_t kDuplicateSameAccess = 0x00000002;

// A new handle in targetProcess for the object sourceHandle names in
// sourceProcess, with desiredAccess (or the same access, with
// DUPLICATE_SAME_ACCESS). Both processes are GetCurrentProcess() here.
bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool inheritHandle,
                     std::uint32_t options);

// Cancels the synchronous I/O the thread is waiting in (a named pipe's
// ConnectNamedPipe, ReadFile, WriteFile or FlushFileBuffers), which then
// fails with ERROR_OPERATION_ABORTED; false with ERROR_NOT_FOUND when the
// thread is not waiting in any. Needs THREAD_TERMINATE.
bool CancelSynchronousIo(Handle thread);

}  // namespace platform
