// Named pipes on the simulated host (platform/sim/pipes.h). A server's
// instance keeps a listening socket for its whole life; a client takes a
// listening instance in the "pipes" document (under the machine lock, so
// that two clients never take one instance) and then connects to its
// socket, where the server's ConnectNamedPipe accepts it. Reads, writes and
// waits are synchronous and CancelSynchronousIo can end them.
//
// Not modelled, and refused with ERROR_INVALID_PARAMETER so that nothing
// seems to work that the sim does not do: message mode, non-blocking mode,
// overlapped I/O, one-way pipes and remote names. DisconnectNamedPipe does
// not take back what the client has not read yet: a reply written before it
// may still reach the client, where Windows discards it without a flush.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>

#include "named_pipe_end.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/pipes.h"
#include "platform/sim/security.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "security/security_memory.h"
#include "sim_internal.h"
#include "sync/cancellable_wait.h"
#include "sync/local_socket.h"

namespace platform {

namespace sim::detail {

// Only a server's end owns an instance entry, so a client's end leaves the document as it is. The
// instance with this end's id is removed from whichever pipe holds it, and then every pipe left
// with no instances is dropped. A name therefore disappears with its last server instance, and a
// later CreateNamedPipeW with that name makes a new pipe with new security.
NamedPipeEnd::~NamedPipeEnd() {
  if (!server) return;
  Transact([&](Transaction& transaction) {
    NamedPipes& pipes = transaction.Get<NamedPipes>();
    for (NamedPipe& pipe : pipes.pipes) {
      std::erase_if(pipe.instances,
                    [&](const PipeInstance& instance) { return instance.id == instanceId; });
    }
    std::erase_if(pipes.pipes, [](const NamedPipe& pipe) { return pipe.instances.empty(); });
    return kTransactionSucceeded;
  });
}

}  // namespace sim::detail

namespace {

using sim::NamedPipe;
using sim::NamedPipes;
using sim::PipeInstance;
using sim::PipeInstanceState;
using sim::Transaction;
using sim::detail::Fail;
using sim::detail::IoWait;
using sim::detail::KernelObject;
using sim::detail::NamedPipeEnd;
using sim::detail::PipeEnd;

// Kept in lower case because IsLocalPipeName lowers each character of the input's prefix before
// comparing, so "\\.\PIPE\x" matches.
constexpr std::wstring_view kLocalPipePrefix = L"\\\\.\\pipe\\";
// WaitNamedPipeW's wait when neither the caller nor the pipe names one.
constexpr std::uint32_t kDefaultWaitMs = 50;
// Every open-mode bit other than duplex access and first-instance counts as unsupported, so any
// other flag makes CreateNamedPipeW fail with ERROR_INVALID_PARAMETER.
constexpr std::uint32_t kUnsupportedOpenModes = ~(kPipeAccessDuplex | kFileFlagFirstPipeInstance);
// Only reject-remote-clients may be set in the pipe mode, so the type, read-mode and wait bits
// must all be zero: a byte pipe that is read as bytes and blocks.
constexpr std::uint32_t kUnsupportedPipeModes = ~kPipeRejectRemoteClients;
// CreateFileW flags a client may give a pipe: the security quality of
// service (the sim has no impersonation to limit) and the normal attribute.
constexpr std::uint32_t kClientFlags = kSecuritySqosPresent | 0x000F0000 | 0x00000080;

// "\\.\pipe\NAME", ignoring the letter case of the prefix.
bool IsLocalPipeName(const wchar_t* name) {
  if (name == nullptr) return false;
  const std::wstring_view text(name);
  // The name must be longer than the prefix, so "\\.\pipe\" on its own is refused.
  if (text.size() <= kLocalPipePrefix.size()) return false;
  for (std::size_t i = 0; i < kLocalPipePrefix.size(); ++i) {
    // Only the prefix is case-folded here; the rest of the name is kept as given, and
    // NamedPipes::Find compares it ignoring ASCII case.
    if (static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(text[i]))) !=
        kLocalPipePrefix[i]) {
      return false;
    }
  }
  // A backslash after the prefix is refused, so "\\.\pipe\a\b" is not accepted as a local pipe
  // name.
  return text.find(L'\\', kLocalPipePrefix.size()) == std::wstring_view::npos;
}

// Each instance has its own socket name built from its id: instance 7 listens at "pipe:7".
std::string InstanceSocketName(std::uint64_t instanceId) {
  return "pipe:" + std::to_string(instanceId);
}

int Listen(std::uint64_t instanceId) {
  return sim::detail::ListenAtMachineName(InstanceSocketName(instanceId), 1);
}

// Returns a negative value when nothing listens under that name, which OpenNamedPipeClient reports
// as ERROR_PIPE_BUSY.
int Connect(std::uint64_t instanceId) {
  return sim::detail::ConnectToMachineName(InstanceSocketName(instanceId));
}

std::shared_ptr<NamedPipeEnd> LookupNamedPipe(Handle handle) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return nullptr;
  // A valid handle of another kind fails with ERROR_INVALID_HANDLE. When LookupHandle itself finds
  // nothing, null is returned without an error being set here.
  if (object->kind != KernelObject::Kind::kNamedPipe) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  return object->namedPipe;
}

std::shared_ptr<NamedPipeEnd> LookupServerEnd(Handle handle) {
  std::shared_ptr<NamedPipeEnd> end = LookupNamedPipe(handle);
  // Client ends are refused with ERROR_INVALID_FUNCTION by the server-only calls ConnectNamedPipe,
  // DisconnectNamedPipe and GetNamedPipeClientProcessId.
  if (end && !end->server) {
    Fail(kErrorInvalidFunction);
    return nullptr;
  }
  return end;
}

PipeInstance* FindInstance(NamedPipes& pipes, std::uint64_t id) {
  for (NamedPipe& pipe : pipes.pipes) {
    for (PipeInstance& instance : pipe.instances) {
      // The returned pointer points into the given document, so it is valid only inside that
      // transaction or while that copy lives.
      if (instance.id == id) return &instance;
    }
  }
  return nullptr;
}

void SetState(std::uint64_t id, PipeInstanceState state) {
  sim::Transact([&](Transaction& transaction) {
    if (PipeInstance* instance = FindInstance(transaction.Get<NamedPipes>(), id)) {
      instance->state = state;
      // Leaving the connected state clears the client owner. After a disconnect, FailEndOfData
      // therefore no longer finds the instance to be the client's own. An id whose instance is
      // gone changes nothing.
      if (state != PipeInstanceState::kConnected) instance->client = sim::Owner{};
    }
    return sim::kTransactionSucceeded;
  });
}

std::string DefaultPipeSecurity(const sim::Identity& creator) {
  sim::SecurityDescriptor descriptor;
  descriptor.owner = sim::TokenOwnerSid(creator);
  descriptor.group = descriptor.owner;
  descriptor.hasDacl = true;
  // The creator's owner SID, LocalSystem and Administrators get full access, and Everyone gets
  // read access; the group is the owner.
  descriptor.dacl = {{true, 0, sim::kGenericAll, sim::kSidLocalSystem},
                     {true, 0, sim::kGenericAll, sim::kSidAdministrators},
                     {true, 0, sim::kGenericAll, descriptor.owner},
                     {true, 0, sim::kGenericRead, sim::kSidEveryone}};
  return sim::FormatSddl(descriptor);
}

// The descriptor a new pipe gets from its creator's attributes; nothing,
// with the last error, when they are not acceptable.
std::optional<std::string> NewPipeSecurity(const SecurityAttributes* attributes,
                                           const sim::Identity& creator) {
  if (attributes == nullptr || attributes->securityDescriptor == nullptr) {
    // With no attributes, or no descriptor in them, the pipe gets the default descriptor.
    return DefaultPipeSecurity(creator);
  }
  std::optional<sim::SecurityDescriptor> given =
      sim::detail::DescriptorFromMemory(attributes->securityDescriptor);
  if (!given) {
    Fail(kErrorInvalidSecurityDescr);
    return std::nullopt;
  }
  // A missing owner comes from the creator's token, and a missing group then copies the owner.
  if (given->owner.empty()) given->owner = sim::TokenOwnerSid(creator);
  if (given->group.empty()) given->group = given->owner;
  // An owner the creator may not take without privilege is accepted only while SeRestore is
  // enabled; otherwise the call fails with ERROR_INVALID_OWNER.
  if (!sim::MayOwnWithoutPrivilege(creator, given->owner) &&
      !sim::detail::PrivilegeEnabled(kSeRestoreName)) {
    Fail(kErrorInvalidOwner);
    return std::nullopt;
  }
  // A descriptor without a DACL takes the default DACL, while its owner and group stay as given or
  // filled in above.
  if (!given->hasDacl) {
    const std::optional<sim::SecurityDescriptor> defaults =
        sim::ParseSddl(DefaultPipeSecurity(creator));
    given->hasDacl = true;
    given->dacl = defaults->dacl;
  }
  return sim::FormatSddl(*given);
}

bool PipeGrants(const NamedPipe& pipe, const sim::Identity& identity, std::uint32_t access) {
  // The pipe keeps its security as SDDL text, and text that does not parse grants nothing.
  const std::optional<sim::SecurityDescriptor> descriptor = sim::ParseSddl(pipe.security);
  return descriptor && sim::AccessGranted(*descriptor, identity, access);
}

bool PeerHungUp(int fd) {
  // A timeout of 0 only samples the state. POLLRDHUP means the peer has shut down its writing
  // side, and POLLHUP means both sides are gone.
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Accepts the client waiting on the listening socket.
bool Accept(NamedPipeEnd& end, const std::shared_ptr<PipeEnd>& listening) {
  int fd;
  do {
    // Only EINTR is retried; any other failure becomes the last error through errno.
    fd = ::accept4(listening->fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sim::detail::FailFromErrno();
  // The connection and the disconnected flag change together under the end's mutex, so
  // ConnectionOf never sees one without the other.
  const std::lock_guard<std::mutex> lock(end.mutex);
  end.connection = std::make_shared<PipeEnd>(fd);
  end.disconnected = false;
  return true;
}

// The connection a read or write of this end uses, or null with the error
// Windows gives for the end's state.
std::shared_ptr<PipeEnd> ConnectionOf(NamedPipeEnd& end) {
  const std::lock_guard<std::mutex> lock(end.mutex);
  // A server end that has never connected gives ERROR_PIPE_LISTENING, and one after
  // DisconnectNamedPipe gives ERROR_PIPE_NOT_CONNECTED.
  if (!end.connection) {
    Fail(end.disconnected ? kErrorPipeNotConnected : kErrorPipeListening);
    return nullptr;
  }
  return end.connection;
}

// The error of a read that found the other end gone: a client whose
// server disconnected it is no longer connected; a closed other end broke
// the pipe.
bool FailEndOfData(const NamedPipeEnd& end) {
  // A server's read is always a broken pipe, whatever state its instance is in.
  if (end.server) return Fail(kErrorBrokenPipe);
  NamedPipes pipes = sim::Read<NamedPipes>();
  const PipeInstance* instance = FindInstance(pipes, end.instanceId);
  const bool stillOurs = instance != nullptr && instance->state == PipeInstanceState::kConnected &&
                         instance->client == sim::CurrentOwner();
  // The instance still exists but is no longer connected to this process, so the server
  // disconnected it: ERROR_PIPE_NOT_CONNECTED. A missing instance, because the server closed,
  // gives ERROR_BROKEN_PIPE, as does an instance that is still this process's.
  return Fail(instance != nullptr && !stillOurs ? kErrorPipeNotConnected : kErrorBrokenPipe);
}

bool FailWait(IoWait wait) {
  // Only cancellation has its own error; every other outcome is reported from errno.
  if (wait == IoWait::kCancelled) return Fail(kErrorOperationAborted);
  return sim::detail::FailFromErrno();
}

// The first listening instance, taken for the calling process; its id, or
// nothing with the error for the client.
std::optional<std::uint64_t> TakeInstance(const std::string& name, std::uint32_t access,
                                          const sim::Identity& identity) {
  std::uint64_t taken = 0;
  // The lookup, the access check and the take happen in one transaction, so the state change and
  // the client owner are written together.
  const std::uint32_t result = sim::Transact([&](Transaction& transaction) -> std::uint32_t {
    NamedPipe* pipe = transaction.Get<NamedPipes>().Find(name);
    if (pipe == nullptr) return kErrorFileNotFound;
    // Access is checked before any instance is looked at, so a denied client gets
    // ERROR_ACCESS_DENIED even when every instance is busy.
    if (!PipeGrants(*pipe, identity, access)) return kErrorAccessDenied;
    // Instances are tried in document order, and the first listening one is marked connected to
    // the calling process.
    for (PipeInstance& instance : pipe->instances) {
      if (instance.state != PipeInstanceState::kListening) continue;
      instance.state = PipeInstanceState::kConnected;
      instance.client = sim::CurrentOwner();
      taken = instance.id;
      return sim::kTransactionSucceeded;
    }
    // The pipe exists but none of its instances is listening.
    return kErrorPipeBusy;
  });
  if (result != sim::kTransactionSucceeded) {
    Fail(result);
    return std::nullopt;
  }
  return taken;
}

}  // namespace

namespace sim::detail {

bool ReadNamedPipe(NamedPipeEnd& end, void* buffer, std::uint32_t bytesToRead,
                   std::uint32_t* bytesRead) {
  // A client needs read-data rights, while a server end may always read.
  if (!end.server && (end.access & kFileReadData) == 0) return Fail(kErrorAccessDenied);
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(end);
  if (!connection) return false;
  // A zero-length read succeeds without touching the socket, even when the other end is gone.
  if (bytesToRead == 0) return true;
  for (;;) {
    // The receive does not block and the wait happens in WaitForDescriptor, so CancelSynchronousIo
    // can end a blocked read.
    const ssize_t count = ::recv(connection->fd, buffer, bytesToRead, MSG_DONTWAIT);
    if (count > 0) {
      // Returns whatever has arrived, up to bytesToRead, so a read may be shorter than asked.
      if (bytesRead != nullptr) *bytesRead = static_cast<std::uint32_t>(count);
      return true;
    }
    // A return of 0 is an orderly shutdown by the peer; it and a reset both count as end of data.
    if (count == 0 || errno == ECONNRESET) return FailEndOfData(end);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return FailFromErrno();
    const IoWait wait = WaitForDescriptor(connection->fd, POLLIN, -1);
    if (wait != IoWait::kReady) return FailWait(wait);
  }
}

bool WriteNamedPipe(NamedPipeEnd& end, const void* buffer, std::uint32_t bytesToWrite,
                    std::uint32_t* bytesWritten) {
  if (!end.server && (end.access & kFileWriteData) == 0) return Fail(kErrorAccessDenied);
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(end);
  if (!connection) return false;
  const char* next = static_cast<const char*>(buffer);
  std::uint32_t written = 0;
  // Partial sends are continued until every byte is out. A zero-length write sends nothing and
  // leaves bytesWritten unset.
  while (written < bytesToWrite) {
    const ssize_t count =
        ::send(connection->fd, next + written, bytesToWrite - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) {
      written += static_cast<std::uint32_t>(count);
      // The count is updated after each send, so a write that fails part way leaves the bytes
      // already sent in bytesWritten.
      if (bytesWritten != nullptr) *bytesWritten = written;
      continue;
    }
    if (errno == EINTR) continue;
    // A write to a closed or reset peer fails with ERROR_NO_DATA.
    if (errno == EPIPE || errno == ECONNRESET) return Fail(kErrorNoData);
    if (errno != EAGAIN) return FailFromErrno();
    const IoWait wait = WaitForDescriptor(connection->fd, POLLOUT, -1);
    if (wait != IoWait::kReady) return FailWait(wait);
  }
  return true;
}

bool PeekNamedPipeEnd(NamedPipeEnd& end, std::uint32_t* totalBytesAvailable) {
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(end);
  if (!connection) return false;
  int available = 0;
  // FIONREAD gives the number of bytes waiting unread on this end's socket.
  if (::ioctl(connection->fd, FIONREAD, &available) != 0) return FailFromErrno();
  // A hang-up is reported only when nothing is left to read, so data written before the peer
  // closed can still be peeked and read.
  if (available == 0 && PeerHungUp(connection->fd)) return FailEndOfData(end);
  if (totalBytesAvailable != nullptr) *totalBytesAvailable = static_cast<std::uint32_t>(available);
  return true;
}

}  // namespace sim::detail

Handle CreateNamedPipeW(const wchar_t* name, std::uint32_t openMode, std::uint32_t pipeMode,
                        std::uint32_t maxInstances, std::uint32_t /*outBufferSize*/,
                        std::uint32_t /*inBufferSize*/, std::uint32_t defaultTimeout,
                        const SecurityAttributes* attributes) {
  // The buffer sizes are ignored.
  if (!IsLocalPipeName(name)) {
    Fail(kErrorInvalidName);
    return kInvalidHandleValue;
  }
  const bool firstInstance = (openMode & kFileFlagFirstPipeInstance) != 0;
  // Duplex access is required, and maxInstances must be between 1 and the unlimited value.
  if ((openMode & kUnsupportedOpenModes) != 0 ||
      (openMode & kPipeAccessDuplex) != kPipeAccessDuplex ||
      (pipeMode & kUnsupportedPipeModes) != 0 || maxInstances == 0 ||
      maxInstances > kPipeUnlimitedInstances) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  const sim::Identity creator = sim::CurrentIdentity();
  // Only the first instance's descriptor counts.
  const std::optional<std::string> security = NewPipeSecurity(attributes, creator);
  // The error is kept before the transaction because it matters only when the pipe is new; adding
  // an instance to an existing pipe ignores bad attributes.
  const std::uint32_t securityError = security ? 0 : platform::GetLastError();
  const std::string pipeName = sim::Utf8FromWide(name);
  int listening = -1;
  std::uint64_t id = 0;
  const std::uint32_t result = sim::Transact([&](Transaction& transaction) -> std::uint32_t {
    NamedPipes& pipes = transaction.Get<NamedPipes>();
    NamedPipe* pipe = pipes.Find(pipeName);
    if (pipe != nullptr) {
      // FILE_FLAG_FIRST_PIPE_INSTANCE on a name that already exists fails with
      // ERROR_ACCESS_DENIED, as does a creator whose rights on the pipe lack create-instance.
      if (firstInstance || !PipeGrants(*pipe, creator, kFileCreatePipeInstance)) {
        return kErrorAccessDenied;
      }
      // The limit is the one given when the pipe was made; maxInstances in later calls is not
      // used.
      if (pipe->instances.size() >= pipe->maxInstances) return kErrorPipeBusy;
    } else {
      if (!security) return securityError;
      pipes.pipes.push_back(NamedPipe{pipeName, *security, maxInstances, defaultTimeout, {}});
      pipe = &pipes.pipes.back();
    }
    id = pipes.nextInstanceId++;
    // The socket is made inside the transaction, so an instance shows as listening only once a
    // client can connect to it.
    listening = Listen(id);
    if (listening < 0) return sim::detail::ErrorFromErrno(errno);
    PipeInstance instance;
    instance.id = id;
    instance.server = sim::CurrentOwner();
    pipe->instances.push_back(instance);
    return sim::kTransactionSucceeded;
  });
  if (result != sim::kTransactionSucceeded) {
    // A socket that exists when the transaction still reported failure is closed so that it does
    // not stay open.
    if (listening >= 0) ::close(listening);
    Fail(result);
    return kInvalidHandleValue;
  }
  // The new end has no connection yet, so reads and writes fail with ERROR_PIPE_LISTENING until
  // ConnectNamedPipe accepts a client.
  auto end = std::make_shared<NamedPipeEnd>();
  end->server = true;
  end->instanceId = id;
  end->listening = std::make_shared<PipeEnd>(listening);
  KernelObject object;
  object.kind = KernelObject::Kind::kNamedPipe;
  object.namedPipe = std::move(end);
  return sim::detail::AddHandle(std::move(object));
}

bool ConnectNamedPipe(Handle pipe) {
  const std::shared_ptr<NamedPipeEnd> end = LookupServerEnd(pipe);
  if (!end) return false;
  bool relisten = false;
  {
    const std::lock_guard<std::mutex> lock(end->mutex);
    if (end->connection) return Fail(kErrorPipeConnected);
    // After a disconnect the instance must be listening again before TakeInstance can hand it out;
    // a new instance is already listening.
    relisten = end->disconnected;
  }
  if (relisten) SetState(end->instanceId, PipeInstanceState::kListening);
  const std::shared_ptr<PipeEnd> listening = end->listening;
  pollfd pending{listening->fd, POLLIN, 0};
  // A client that connected before this call is accepted at once. The call then returns false with
  // ERROR_PIPE_CONNECTED, or with ERROR_NO_DATA if that client has already hung up.
  if (::poll(&pending, 1, 0) == 1) {
    if (!Accept(*end, listening)) return false;
    return Fail(PeerHungUp(end->connection->fd) ? kErrorNoData : kErrorPipeConnected);
  }
  // Otherwise the call blocks until a client connects, and CancelSynchronousIo can end that wait.
  const IoWait wait = sim::detail::WaitForDescriptor(listening->fd, POLLIN, -1);
  if (wait != IoWait::kReady) return FailWait(wait);
  return Accept(*end, listening);
}

bool DisconnectNamedPipe(Handle pipe) {
  const std::shared_ptr<NamedPipeEnd> end = LookupServerEnd(pipe);
  if (!end) return false;
  {
    const std::lock_guard<std::mutex> lock(end->mutex);
    // The shutdown in both directions makes the client's reads see end of data and its writes
    // fail, even while the client keeps its socket open.
    if (end->connection) ::shutdown(end->connection->fd, SHUT_RDWR);
    end->connection.reset();
    end->disconnected = true;
  }
  // A client that connected before ConnectNamedPipe took it is ended too.
  pollfd pending{end->listening->fd, POLLIN, 0};
  while (::poll(&pending, 1, 0) == 1) {
    const int fd = ::accept4(end->listening->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  // Marked disconnected, the instance is skipped by TakeInstance until ConnectNamedPipe, and a
  // client's failing read reports ERROR_PIPE_NOT_CONNECTED.
  SetState(end->instanceId, PipeInstanceState::kDisconnected);
  return true;
}

bool sim::detail::FlushNamedPipe(NamedPipeEnd& end) {
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(end);
  if (!connection) return false;
  // Nothing signals when the peer reads, so the send queue is checked again every millisecond.
  constexpr int kSliceMs = 1;
  for (;;) {
    int unread = 0;
    // SIOCOUTQ gives the bytes this end has sent that are still queued; 0 means the peer has taken
    // everything.
    if (::ioctl(connection->fd, SIOCOUTQ, &unread) != 0) return sim::detail::FailFromErrno();
    if (unread == 0) return true;
    if (PeerHungUp(connection->fd)) return Fail(kErrorBrokenPipe);
    const IoWait wait = sim::detail::WaitForDescriptor(connection->fd, POLLRDHUP, kSliceMs);
    // A timeout only ends the slice; cancellation or failure ends the flush.
    if (wait == IoWait::kCancelled || wait == IoWait::kFailed) return FailWait(wait);
  }
}

bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeout) {
  if (!IsLocalPipeName(name)) return Fail(kErrorInvalidName);
  const std::string pipeName = sim::Utf8FromWide(name);
  // An injected fault for this name is returned before the document is looked at.
  if (const auto fault = sim::InjectedFault("WaitNamedPipeW", pipeName)) return Fail(*fault);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    // A fresh copy of the document is read each round, so instances created or freed meanwhile are
    // seen.
    NamedPipes pipes = sim::Read<NamedPipes>();
    const NamedPipe* pipe = pipes.Find(pipeName);
    if (pipe == nullptr) return Fail(kErrorFileNotFound);
    for (const PipeInstance& instance : pipe->instances) {
      // A listening instance is not reserved, so a following open may still get ERROR_PIPE_BUSY.
      if (instance.state == PipeInstanceState::kListening) return true;
    }
    std::uint32_t limit = timeout;
    if (timeout == kNmpwaitUseDefaultWait) {
      limit = pipe->defaultTimeout != 0 ? pipe->defaultTimeout : kDefaultWaitMs;
    }
    // With a limit of 0 and no listening instance, the elapsed time is already at least 0 ms after
    // the first check, so ERROR_SEM_TIMEOUT comes without any sleep.
    if (limit != kNmpwaitWaitForever && Clock::now() - start >= std::chrono::milliseconds(limit)) {
      return Fail(kErrorSemTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Handle sim::detail::OpenNamedPipeClient(const wchar_t* name, std::uint32_t desiredAccess,
                                        std::uint32_t shareMode, std::uint32_t creationDisposition,
                                        std::uint32_t flags) {
  // A pipe is opened only with share mode 0, OPEN_EXISTING and flags from kClientFlags.
  if (!IsLocalPipeName(name) || shareMode != 0 || creationDisposition != kOpenExisting ||
      (flags & ~kClientFlags) != 0) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  const sim::Identity identity = sim::CurrentIdentity();
  const std::string pipeName = sim::Utf8FromWide(name);
  const std::optional<std::uint64_t> instance = TakeInstance(pipeName, desiredAccess, identity);
  if (!instance) return kInvalidHandleValue;
  const int fd = Connect(*instance);
  if (fd < 0) {
    // The server went between the take and the connect.
    SetState(*instance, PipeInstanceState::kDisconnected);
    Fail(kErrorPipeBusy);
    return kInvalidHandleValue;
  }
  auto end = std::make_shared<NamedPipeEnd>();
  end->server = false;
  end->instanceId = *instance;
  // Generic rights are mapped so that the read, write and attribute checks see the specific bits.
  end->access = sim::MapGenericFileRights(desiredAccess);
  end->connection = std::make_shared<PipeEnd>(fd);
  KernelObject object;
  object.kind = KernelObject::Kind::kNamedPipe;
  object.namedPipe = std::move(end);
  return sim::detail::AddHandle(std::move(object));
}

bool SetNamedPipeHandleState(Handle pipe, std::uint32_t mode) {
  const std::shared_ptr<NamedPipeEnd> end = LookupNamedPipe(pipe);
  if (!end) return false;
  // A client needs write-attributes rights, while a server end always passes.
  if (!end->server && (end->access & kFileWriteAttributes) == 0) return Fail(kErrorAccessDenied);
  // Byte mode, blocking: the only mode a byte pipe of the sim has.
  if (mode != (kPipeReadmodeByte | kPipeWait)) return Fail(kErrorInvalidParameter);
  return true;
}

namespace {

// The process at the other end of a connection, as its socket names it.
bool PeerProcessId(const PipeEnd& connection, std::uint32_t* processId) {
  // SO_PEERCRED names the process that connected, for an accepted socket, or the one that
  // listened, for a client's socket.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return sim::detail::FailFromErrno();
  }
  *processId = static_cast<std::uint32_t>(peer.pid);
  return true;
}

}  // namespace

bool GetNamedPipeClientProcessId(Handle pipe, std::uint32_t* processId) {
  // A null output pointer is refused before the handle is looked at.
  if (processId == nullptr) return Fail(kErrorInvalidParameter);
  const std::shared_ptr<NamedPipeEnd> end = LookupServerEnd(pipe);
  if (!end) return false;
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(*end);
  if (!connection) return false;
  return PeerProcessId(*connection, processId);
}

// A client's connection is accepted by the process that serves the
// instance, which the peer credentials of the socket name.
bool GetNamedPipeServerProcessId(Handle pipe, std::uint32_t* processId) {
  if (processId == nullptr) return Fail(kErrorInvalidParameter);
  const std::shared_ptr<NamedPipeEnd> end = LookupNamedPipe(pipe);
  if (!end) return false;
  // A server's own process serves the instance, so no socket is asked.
  if (end->server) {
    *processId = GetCurrentProcessId();
    return true;
  }
  const std::shared_ptr<PipeEnd> connection = ConnectionOf(*end);
  if (!connection) return false;
  return PeerProcessId(*connection, processId);
}

}  // namespace platform
