/*
 * Wraps named pipe creation, connection, waiting, mode changes and peer process lookup. Asserts
 * pin the boundary's pipe, access and error constants to the SDK. Calls pass no OVERLAPPED, so
 * they complete synchronously.
 */
#include "platform/named_pipe.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kPipeAccessDuplex == PIPE_ACCESS_DUPLEX);
static_assert(kFileFlagFirstPipeInstance == FILE_FLAG_FIRST_PIPE_INSTANCE);
static_assert(kPipeTypeByte == PIPE_TYPE_BYTE);
static_assert(kPipeReadmodeByte == PIPE_READMODE_BYTE);
static_assert(kPipeWait == PIPE_WAIT);
static_assert(kPipeRejectRemoteClients == PIPE_REJECT_REMOTE_CLIENTS);
static_assert(kPipeUnlimitedInstances == PIPE_UNLIMITED_INSTANCES);
static_assert(kNmpwaitUseDefaultWait == NMPWAIT_USE_DEFAULT_WAIT);
static_assert(kNmpwaitWaitForever == NMPWAIT_WAIT_FOREVER);
static_assert(kGenericRead == GENERIC_READ);
static_assert(kGenericWrite == GENERIC_WRITE);
static_assert(kFileWriteData == FILE_WRITE_DATA);
static_assert(kFileCreatePipeInstance == FILE_CREATE_PIPE_INSTANCE);
static_assert(kFileWriteAttributes == FILE_WRITE_ATTRIBUTES);
static_assert(kFileGenericRead == FILE_GENERIC_READ);
static_assert(kFileGenericWrite == FILE_GENERIC_WRITE);
static_assert(kOpenExisting == OPEN_EXISTING);
static_assert(kSecuritySqosPresent == SECURITY_SQOS_PRESENT);
static_assert(kSecurityIdentification == SECURITY_IDENTIFICATION);
static_assert(kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(kErrorSemTimeout == ERROR_SEM_TIMEOUT);
static_assert(kErrorPipeBusy == ERROR_PIPE_BUSY);
static_assert(kErrorPipeNotConnected == ERROR_PIPE_NOT_CONNECTED);
static_assert(kErrorPipeConnected == ERROR_PIPE_CONNECTED);
static_assert(kErrorPipeListening == ERROR_PIPE_LISTENING);
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);

Handle CreateNamedPipeW(const wchar_t* name, std::uint32_t openMode, std::uint32_t pipeMode,
                        std::uint32_t maxInstances, std::uint32_t outBufferSize,
                        std::uint32_t inBufferSize, std::uint32_t defaultTimeout,
                        const SecurityAttributes* attributes) {
  // nLength is always set. The caller's descriptor and inherit flag are translated only when
  // attributes are given.
  SECURITY_ATTRIBUTES windowsAttributes{};
  windowsAttributes.nLength = sizeof windowsAttributes;
  if (attributes != nullptr) {
    windowsAttributes.lpSecurityDescriptor = attributes->securityDescriptor;
    windowsAttributes.bInheritHandle = attributes->inheritHandle ? TRUE : FALSE;
  }
  // With null attributes, Windows applies default security and the handle is not inheritable.
  return FromNative(::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize,
                                       inBufferSize, defaultTimeout,
                                       attributes != nullptr ? &windowsAttributes : nullptr));
}

// Without an OVERLAPPED, a waiting pipe blocks here until a client connects. If a client connected
// first, the call fails with kErrorPipeConnected, yet the pipe is connected.
bool ConnectNamedPipe(Handle pipe) {
  return ::ConnectNamedPipe(pipe, nullptr) != FALSE;
}

bool DisconnectNamedPipe(Handle pipe) {
  return ::DisconnectNamedPipe(pipe) != FALSE;
}

bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeout) {
  return ::WaitNamedPipeW(name, timeout) != FALSE;
}

// Only the mode is given; the null pointers leave the collection count and timeout unchanged.
bool SetNamedPipeHandleState(Handle pipe, std::uint32_t mode) {
  DWORD value = mode;
  return ::SetNamedPipeHandleState(pipe, &value, nullptr, nullptr) != FALSE;
}

// processId is written even when the call fails, so it must not be null.
bool GetNamedPipeClientProcessId(Handle pipe, std::uint32_t* processId) {
  ULONG id = 0;
  const bool ok = ::GetNamedPipeClientProcessId(pipe, &id) != FALSE;
  *processId = id;
  return ok;
}

bool GetNamedPipeServerProcessId(Handle pipe, std::uint32_t* processId) {
  ULONG id = 0;
  const bool ok = ::GetNamedPipeServerProcessId(pipe, &id) != FALSE;
  *processId = id;
  return ok;
}

}  // namespace platform
