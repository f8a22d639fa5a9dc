// Named pipes between processes: a server's instances of a pipe name and a
// client's open of one. Reads and writes go through ReadFile, WriteFile and
// PeekNamedPipe (platform/pipe.h); all I/O is synchronous.
#pragma once

#include <cstdint>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/security.h"

namespace platform {

// Open modes of CreateNamedPipeW.
inline constexpr std::uint32_t kPipeAccessDuplex = 0x00000003;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;

// Pipe modes.
inline constexpr std::uint32_t kPipeTypeByte = 0x00000000;
inline constexpr std::uint32_t kPipeReadmodeByte = 0x00000000;
inline constexpr std::uint32_t kPipeWait = 0x00000000;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x00000008;
inline constexpr std::uint32_t kPipeUnlimitedInstances = 255;

// WaitNamedPipeW time-outs.
inline constexpr std::uint32_t kNmpwaitUseDefaultWait = 0x00000000;
inline constexpr std::uint32_t kNmpwaitWaitForever = 0xFFFFFFFF;

// Access rights of a pipe and of a client's handle to it. GENERIC_WRITE
// includes FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA): a client that may
// not create instances opens with FILE_WRITE_DATA instead. GENERIC_READ and
// GENERIC_WRITE are in platform/file_system.h.
inline constexpr std::uint32_t kFileWriteData = 0x00000002;
inline constexpr std::uint32_t kFileCreatePipeInstance = 0x00000004;
inline constexpr std::uint32_t kFileWriteAttributes = 0x00000100;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;

// CreateFileW's flags for a pipe (platform/file_system.h).
inline constexpr std::uint32_t kSecuritySqosPresent = 0x00100000;
inline constexpr std::uint32_t kSecurityIdentification = 0x00010000;

inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorPipeConnected = 535;
inline constexpr std::uint32_t kErrorPipeListening = 536;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

// A new instance of the pipe "\\.\pipe\NAME" (names compare ignoring letter
// case), ready for a client, or INVALID_HANDLE_VALUE with the last error.
// The first instance makes the pipe, with the descriptor of attributes (by
// default full control for SYSTEM, Administrators and the creator, read for
// Everyone); a further instance needs FILE_CREATE_PIPE_INSTANCE by it
// (ERROR_ACCESS_DENIED), is refused when openMode holds
// FILE_FLAG_FIRST_PIPE_INSTANCE (ERROR_ACCESS_DENIED) and when maxInstances
// exist (ERROR_PIPE_BUSY). The pipe goes with its last instance.
Handle CreateNamedPipeW(const wchar_t* name, std::uint32_t openMode, std::uint32_t pipeMode,
                        std::uint32_t maxInstances, std::uint32_t outBufferSize,
                        std::uint32_t inBufferSize, std::uint32_t defaultTimeout,
                        const SecurityAttributes* attributes);

// Waits for a client on the instance. A client that connected since the
// instance was created or last connected fails it with ERROR_PIPE_CONNECTED
// (the instance is then connected all the same), one that connected and
// closed again with ERROR_NO_DATA.
bool ConnectNamedPipe(Handle pipe);

// Ends the instance's connection; the client's reads and writes fail from
// then on. The instance takes a new client after ConnectNamedPipe.
bool DisconnectNamedPipe(Handle pipe);

// FlushFileBuffers (platform/file_system.h) on a pipe returns once the
// other end has read everything written to it (or has closed).

// Waits until an instance of the pipe takes a client: at once false with
// ERROR_FILE_NOT_FOUND when no instance exists, false with ERROR_SEM_TIMEOUT
// when the time runs out while all are busy.
bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeout);

// CreateFileW (platform/file_system.h) on a pipe name: the client end of a
// free instance, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no such
// pipe), ERROR_PIPE_BUSY (every instance serves a client) or
// ERROR_ACCESS_DENIED (the pipe's descriptor does not grant the access). No
// sharing, no security attributes; disposition OPEN_EXISTING.

// SetNamedPipeHandleState with a mode only (no collection count or
// time-out, which local pipes do not take); needs FILE_WRITE_ATTRIBUTES.
bool SetNamedPipeHandleState(Handle pipe, std::uint32_t mode);

// The process id of the client connected to a server's instance.
bool GetNamedPipeClientProcessId(Handle pipe, std::uint32_t* processId);

// The process id of the server that serves the instance a client holds.
bool GetNamedPipeServerProcessId(Handle pipe, std::uint32_t* processId);

}  // namespace platform
