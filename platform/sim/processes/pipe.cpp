// Anonymous pipes are Linux pipes. Every descriptor the sim opens is
// close-on-exec unless its handle is inheritable, so a child started with
// handle inheritance on gets exactly the inheritable ones.
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "child_setup.h"
#include "pipes/named_pipe_end.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::FailFromErrno;
using sim::detail::KernelObject;
using sim::detail::LookupPipe;

Handle AddPipeEnd(int fd) {
  KernelObject object;
  object.kind = KernelObject::Kind::kPipe;
  object.pipe = std::make_shared<sim::detail::PipeEnd>(fd);
  return sim::detail::AddHandle(std::move(object));
}

// The handle's named pipe end, when it is one.
std::shared_ptr<sim::detail::NamedPipeEnd> NamedPipeOf(Handle handle) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object || object->kind != KernelObject::Kind::kNamedPipe) return nullptr;
  return object->namedPipe;
}

// No writer is left: the pipe reports hang-up.
bool WritersGone(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails with
// an error. SIGPIPE is held back on this thread for the write, and one it
// raised is taken out again before the mask is restored.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (raised_ && !alreadyPending_) {
      const timespec now{};
      while (sigtimedwait(&pipeSignal_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t pipeSignal_;
  sigset_t previous_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// Windows' default pipe buffer is one page; Linux would hold 64 KiB, and a
// child that fills a Windows pipe blocks where it would not here.
constexpr int kDefaultPipeBufferBytes = 4096;

}  // namespace

bool CreatePipe(Handle* readEnd, Handle* writeEnd, bool inheritable) {
  if (readEnd == nullptr || writeEnd == nullptr) return Fail(kErrorInvalidParameter);
  int fds[2];
  if (::pipe2(fds, inheritable ? 0 : O_CLOEXEC) != 0) return FailFromErrno();
  ::fcntl(fds[0], F_SETPIPE_SZ, kDefaultPipeBufferBytes);
  *readEnd = AddPipeEnd(fds[0]);
  *writeEnd = AddPipeEnd(fds[1]);
  return true;
}

bool SetHandleInheritable(Handle handle, bool inheritable) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return false;
  // Process and thread handles are bookkeeping of this process only; a
  // child could not use them, so there is nothing to hand down.
  if (object->kind != KernelObject::Kind::kPipe) return true;
  if (::fcntl(object->pipe->fd, F_SETFD, inheritable ? 0 : FD_CLOEXEC) != 0) {
    return FailFromErrno();
  }
  return true;
}

bool GetHandleInformation(Handle handle, std::uint32_t* flags) {
  if (flags == nullptr) return Fail(kErrorInvalidParameter);
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return false;
  const bool inheritable =
      object->kind == KernelObject::Kind::kPipe && sim::detail::IsInheritable(object->pipe->fd);
  *flags = inheritable ? kHandleFlagInherit : 0;
  return true;
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t bytesToRead, std::uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (const auto named = NamedPipeOf(handle)) {
    return sim::detail::ReadNamedPipe(*named, buffer, bytesToRead, bytesRead);
  }
  bool file = false;
  const std::shared_ptr<sim::detail::PipeEnd> pipe = sim::detail::LookupDescriptor(handle, &file);
  if (!pipe) return false;
  if (bytesToRead == 0) return true;
  ssize_t count;
  do {
    count = ::read(pipe->fd, buffer, bytesToRead);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return FailFromErrno();
  // End of file on an anonymous pipe: every write end is closed. A file's
  // end reads as no bytes.
  if (count == 0) return file || Fail(kErrorBrokenPipe);
  if (bytesRead != nullptr) *bytesRead = static_cast<std::uint32_t>(count);
  return true;
}

bool WriteFile(Handle handle, const void* buffer, std::uint32_t bytesToWrite,
               std::uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (const auto named = NamedPipeOf(handle)) {
    return sim::detail::WriteNamedPipe(*named, buffer, bytesToWrite, bytesWritten);
  }
  bool file = false;
  const std::shared_ptr<sim::detail::PipeEnd> pipe = sim::detail::LookupDescriptor(handle, &file);
  if (!pipe) return false;
  SigpipeHeld held;
  const char* next = static_cast<const char*>(buffer);
  std::uint32_t written = 0;
  while (written < bytesToWrite) {
    const ssize_t count = ::write(pipe->fd, next + written, bytesToWrite - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EPIPE) {
      // Windows: "The pipe is being closed."
      held.Raised();
      return Fail(sim::detail::kErrorNoData);
    }
    if (count < 0) return FailFromErrno();
    written += static_cast<std::uint32_t>(count);
    if (bytesWritten != nullptr) *bytesWritten = written;
  }
  return true;
}

bool PeekNamedPipe(Handle handle, std::uint32_t* totalBytesAvailable) {
  if (const auto named = NamedPipeOf(handle)) {
    return sim::detail::PeekNamedPipeEnd(*named, totalBytesAvailable);
  }
  const std::shared_ptr<sim::detail::PipeEnd> pipe = LookupPipe(handle);
  if (!pipe) return false;
  int available = 0;
  if (::ioctl(pipe->fd, FIONREAD, &available) != 0) return FailFromErrno();
  if (available == 0 && WritersGone(pipe->fd)) return Fail(kErrorBrokenPipe);
  if (totalBytesAvailable != nullptr) *totalBytesAvailable = static_cast<std::uint32_t>(available);
  return true;
}

}  // namespace platform
