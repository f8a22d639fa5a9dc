// One end of a named pipe in this process. Not part of any interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim_internal.h"

namespace platform::sim::detail {

struct NamedPipeEnd {
  NamedPipeEnd() = default;
  // A server's end takes its instance out of the "pipes" document.
  ~NamedPipeEnd();
  NamedPipeEnd(const NamedPipeEnd&) = delete;
  NamedPipeEnd& operator=(const NamedPipeEnd&) = delete;

  bool server = false;
  std::uint64_t instanceId = 0;
  // A client's handle: the rights it was opened with.
  std::uint32_t access = 0;
  // A server's: the instance's listening socket.
  std::shared_ptr<PipeEnd> listening;
  std::mutex mutex;
  // The connection; a server's only while a client is connected.
  std::shared_ptr<PipeEnd> connection;
  // A server's after DisconnectNamedPipe, until ConnectNamedPipe.
  bool disconnected = false;
};

// ReadFile, WriteFile and PeekNamedPipe on a named pipe's end.
bool ReadNamedPipe(NamedPipeEnd& end, void* buffer, std::uint32_t bytesToRead,
                   std::uint32_t* bytesRead);
bool WriteNamedPipe(NamedPipeEnd& end, const void* buffer, std::uint32_t bytesToWrite,
                    std::uint32_t* bytesWritten);
bool PeekNamedPipeEnd(NamedPipeEnd& end, std::uint32_t* totalBytesAvailable);
// CreateFileW on a name that begins "\\.\pipe\".
Handle OpenNamedPipeClient(const wchar_t* name, std::uint32_t desiredAccess,
                           std::uint32_t shareMode, std::uint32_t creationDisposition,
                           std::uint32_t flags);
// FlushFileBuffers on one: returns once the other end has read everything.
bool FlushNamedPipe(NamedPipeEnd& end);

}  // namespace platform::sim::detail
