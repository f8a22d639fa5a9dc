// Events, thread handles, handle duplication and the cancellation of a
// thread's synchronous I/O. WaitForSingleObject (platform/handle.h) waits on
// events as on processes.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// An unnamed event with default security, not inheritable; null with the
// last error when it cannot be made.
Handle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(Handle event);

// A named mutex with default security, not inheritable, made without
// taking ownership: the handle keeps the object in being, and the object
// goes with its last handle (or the end of the processes holding them).
// The name may begin "Global\"; making such an object needs
// SeCreateGlobalPrivilege, which services and administrators hold and a
// standard user does not, so that a user cannot make it first. Opens the
// mutex when it exists already, with ERROR_ALREADY_EXISTS as the last
// error. Null with the last error when it cannot be made.
Handle CreateMutexW(const wchar_t* name);
// Opens an existing named mutex; null with ERROR_FILE_NOT_FOUND when none
// of that name exists, ERROR_ACCESS_DENIED when its security refuses the
// access.
Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name);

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
