// The service program's side of the simulated Service Control Manager
// (platform/sim/services.h): the dispatcher on the main thread, the control
// handler it calls, and the status the service reports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_control.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "service_channel.h"
#include "sim_internal.h"
#include "sync/local_socket.h"

namespace platform {

// Has no contents; only the address of DispatchedService::registration matters, since it is the
// single status handle this process gives out.
struct ServiceStatusRegistration {};

namespace {

using sim::ServiceRecord;
using sim::Services;
using sim::Transaction;
using sim::detail::Fail;

// How long the dispatcher keeps retrying until the manager has recorded this process as the
// service's.
constexpr auto kConnectWait = std::chrono::seconds(30);
// How long a freshly accepted connection may take to deliver each part of its four control bytes.
constexpr int kControlReadMs = 5000;

// The one service this program runs.
struct DispatchedService {
  // Guards every field below; handlers are copied out under it and then called without holding it.
  std::mutex mutex;
  std::string name;
  ServiceHandlerFunction handler = nullptr;
  // Set once StartServiceCtrlDispatcherW has claimed the process; a second call fails and
  // RegisterServiceCtrlHandlerW needs it set.
  bool dispatching = false;
  // Set by SetServiceStatus on SERVICE_STOPPED; Dispatch returns after its next wake once this is
  // set.
  bool stopped = false;
  // eventfd that SetServiceStatus writes to on stop so the blocked poll in Dispatch wakes; it is
  // never read, so once written it stays readable.
  int wakeFd = -1;
  ServiceStatusRegistration registration;
};

DispatchedService& Dispatched() {
  static DispatchedService* service = new DispatchedService;
  return *service;
}

// Case-insensitive comparison of a wide name with a UTF-8 name, one character at a time after
// converting the UTF-8 to wide; names of different lengths never match.
bool SameName(const std::wstring& a, const std::string& b) {
  const std::wstring wide = sim::WideFromUtf8(b);
  if (a.size() != wide.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<std::wint_t>(a[i])) !=
        std::towlower(static_cast<std::wint_t>(wide[i]))) {
      return false;
    }
  }
  return true;
}

// Marks the dispatcher connected once the manager has recorded this
// process as the service's; false when it does not in time.
bool ConnectToManager(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  const sim::Owner self = sim::CurrentOwner();
  // Polls every 2 ms, because StartServiceW records this process as the service's process only
  // after the spawn has returned.
  while (std::chrono::steady_clock::now() < deadline) {
    bool connected = false;
    sim::Transact([&](Transaction& transaction) {
      ServiceRecord* record = transaction.Get<Services>().Find(name);
      // Requires this exact process and no dispatcher yet, so a process the manager did not
      // record, or a second connection, never claims the service.
      if (record != nullptr && record->process == self && !record->dispatcher) {
        record->dispatcher = true;
        connected = true;
      }
      return sim::kTransactionSucceeded;
    });
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The timeout applies to each wait for data, so the total time can exceed timeoutMs when bytes
// arrive in parts; a timeout, a closed peer or any error other than EINTR fails.
bool ReadExactly(int fd, void* buffer, std::size_t size, int timeoutMs) {
  auto* next = static_cast<char*>(buffer);
  while (size > 0) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) != 1) return false;
    const ssize_t count = ::recv(fd, next, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    next += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// One control from a manager: the handler runs here, on the dispatcher's
// thread, and the sender learns when it has returned.
void ServeControl(int listening) {
  // Each control uses its own connection, accepted here and closed at the end.
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::uint32_t control = 0;
  // A sender that does not deliver four bytes in time gets no reply and is simply disconnected.
  if (ReadExactly(fd, &control, sizeof control, kControlReadMs)) {
    ServiceHandlerFunction handler = nullptr;
    {
      DispatchedService& service = Dispatched();
      const std::lock_guard<std::mutex> lock(service.mutex);
      handler = service.handler;
    }
    // With no handler registered the control is dropped, but the sender is still told it is done.
    if (handler != nullptr) handler(control);
    const char done = 1;
    ::send(fd, &done, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
}

// Runs on the main thread until the service reports stopped, serving one control at a time in
// arrival order.
void Dispatch(int listening) {
  DispatchedService& service = Dispatched();
  for (;;) {
    pollfd watched[2] = {{listening, POLLIN, 0}, {service.wakeFd, POLLIN, 0}};
    // An interrupted poll just loops; any other poll failure ends dispatching.
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    {
      const std::lock_guard<std::mutex> lock(service.mutex);
      // Checked before serving, so once the service has stopped, controls still waiting are left
      // unserved.
      if (service.stopped) return;
    }
    if ((watched[0].revents & POLLIN) != 0) ServeControl(listening);
  }
}

}  // namespace

namespace sim::detail {

// Folds ASCII upper case so that any casing of the service name reaches the same socket: "MySvc"
// run by process P gives "service:mysvc:" followed by FormatOwner(P).
std::string ServiceChannelName(const std::string& service, const Owner& process) {
  std::string folded;
  for (const char c : service) folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return "service:" + folded + ":" + FormatOwner(process);
}

bool SendServiceControl(const std::string& service, const Owner& process, std::uint32_t control,
                        std::chrono::milliseconds timeout) {
  // A failed connect, for example when no dispatcher is listening, counts as unanswered.
  const int fd = ConnectToMachineName(ServiceChannelName(service, process));
  if (fd < 0) return false;
  char done = 0;
  // Success needs all four control bytes sent and the one-byte reply read within the timeout.
  const bool answered =
      ::send(fd, &control, sizeof control, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof control) &&
      ReadExactly(fd, &done, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return answered;
}

}  // namespace sim::detail

bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table) {
  if (table == nullptr) return Fail(kErrorInvalidParameter);
  // Only a program started by the manager has this variable; run any other way, the call fails as
  // unable to connect.
  const char* started = std::getenv(sim::detail::kServiceVariable);
  if (started == nullptr) return Fail(kErrorFailedServiceControllerConnect);
  const std::string name = started;
  // The programs the service starts are no services.
  ::unsetenv(sim::detail::kServiceVariable);
  const ServiceTableEntry* entry = table;
  while (entry->serviceName != nullptr && !SameName(entry->serviceName, name)) ++entry;
  if (entry->serviceName == nullptr || entry->serviceProc == nullptr) {
    return Fail(kErrorServiceNotInExe);
  }
  DispatchedService& service = Dispatched();
  {
    const std::lock_guard<std::mutex> lock(service.mutex);
    // Only one dispatcher per process; a second call fails and the first keeps running.
    if (service.dispatching) return Fail(kErrorServiceAlreadyRunning);
    service.dispatching = true;
    service.name = name;
    service.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  const int listening = sim::detail::ListenAtMachineName(
      sim::detail::ServiceChannelName(name, sim::CurrentOwner()), 16);
  // The socket must be listening before the manager is told, so a control sent right after the
  // start finds a dispatcher.
  if (listening < 0 || service.wakeFd < 0) return sim::detail::FailFromErrno();
  if (!ConnectToManager(name)) {
    ::close(listening);
    return Fail(kErrorFailedServiceControllerConnect);
  }
  // ServiceMain's arguments: the service's name, as the manager gives it.
  static std::wstring serviceName;
  // Static so the pointers outlive this function for the detached ServiceMain thread.
  static wchar_t* argv[2];
  serviceName = entry->serviceName;
  argv[0] = serviceName.data();
  argv[1] = nullptr;
  // ServiceMain runs on its own thread with argc 1, while this thread serves controls.
  std::thread(entry->serviceProc, 1u, argv).detach();
  // Blocks until SetServiceStatus reports SERVICE_STOPPED.
  Dispatch(listening);
  ::close(listening);
  return true;
}

// Must be called after the dispatcher has started, with the name it runs under; the returned
// handle is the address of the single registration.
ServiceStatusHandle RegisterServiceCtrlHandlerW(const wchar_t* serviceName,
                                                ServiceHandlerFunction handler) {
  DispatchedService& service = Dispatched();
  const std::lock_guard<std::mutex> lock(service.mutex);
  if (serviceName == nullptr || handler == nullptr || !service.dispatching ||
      !SameName(serviceName, service.name)) {
    Fail(kErrorServiceNotInExe);
    return nullptr;
  }
  // A later registration replaces the earlier handler.
  service.handler = handler;
  return &service.registration;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  DispatchedService& service = Dispatched();
  // Only the handle returned by RegisterServiceCtrlHandlerW is accepted.
  if (handle != &service.registration) return Fail(kErrorInvalidHandle);
  // States outside kServiceStopped through kServicePaused are rejected as invalid data.
  if (status.currentState < kServiceStopped || status.currentState > kServicePaused) {
    return Fail(kErrorInvalidData);
  }
  std::string name;
  {
    const std::lock_guard<std::mutex> lock(service.mutex);
    name = service.name;
  }
  const bool stopped = status.currentState == kServiceStopped;
  const sim::Owner self = sim::CurrentOwner();
  sim::Transact([&](Transaction& transaction) {
    ServiceRecord* record = transaction.Get<Services>().Find(name);
    // A report from a process that is not the service's recorded process changes nothing but still
    // returns true.
    if (record == nullptr || record->process != self) return sim::kTransactionSucceeded;
    record->state = status.currentState;
    record->controlsAccepted = status.controlsAccepted;
    record->win32ExitCode = status.win32ExitCode;
    record->serviceSpecificExitCode = status.serviceSpecificExitCode;
    record->checkPoint = status.checkPoint;
    record->waitHint = status.waitHint;
    if (stopped) {
      // Stopping clears the process and dispatcher, so StartServiceW can claim the service again
      // and a new process can connect while this one is still ending.
      record->process = sim::Owner{};
      record->dispatcher = false;
    }
    return sim::kTransactionSucceeded;
  });
  if (stopped) {
    const std::lock_guard<std::mutex> lock(service.mutex);
    service.stopped = true;
    const std::uint64_t one = 1;
    // Retries writes interrupted by a signal so the wake is not lost and Dispatch returns.
    while (::write(service.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

}  // namespace platform
