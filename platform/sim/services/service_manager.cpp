// The manager's side of the simulated Service Control Manager
// (platform/sim/services.h): opening it and its services with the rights an
// identity has by Windows' default descriptors, status, start and controls.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "processes/process_rows.h"
#include "processes/process_start.h"
#include "service_channel.h"
#include "sim_internal.h"

extern char** environ;

namespace platform {

// One open handle: an empty service names the manager, otherwise the service's record name; access
// holds specific rights after generic rights are mapped.
struct ServiceManagerHandle {
  // Empty for the manager itself.
  std::string service;
  std::uint32_t access = 0;
};

namespace {

using sim::ServiceRecord;
using sim::Services;
using sim::Transaction;
using sim::detail::Fail;

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kReadControl = 0x00020000;
// What Windows' default descriptors grant a standard user: to connect to,
// enumerate and read the manager, and to query and interrogate a service.
constexpr std::uint32_t kUserManagerRights =
    kReadControl | kScManagerConnect | kScManagerEnumerateService | 0x0010;
constexpr std::uint32_t kUserServiceRights = kReadControl | kServiceQueryConfig |
                                             kServiceQueryStatus | 0x0008 | kServiceInterrogate |
                                             kServiceUserDefinedControl;
// How long the manager waits for a started program's dispatcher, and for a
// handler to return, as Windows does by default.
constexpr auto kServicesPipeTimeout = std::chrono::seconds(30);
constexpr wchar_t kServiceFolder[] = L"C:\\Windows\\system32";

class Handles {
 public:
  // The handle is heap-allocated and owned by this registry until Remove deletes it.
  ScHandle Add(std::string service, std::uint32_t access) {
    auto* handle = new ServiceManagerHandle{std::move(service), access};
    const std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(handle);
    return handle;
  }
  bool Holds(ScHandle handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.contains(handle);
  }
  // Deletes only handles still registered, so a second close fails rather than deleting twice.
  bool Remove(ScHandle handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_.erase(handle) == 0) return false;
    delete handle;
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<ScHandle> live_;
};

// Registry of all open handles; allocated once and never destroyed.
Handles& AllHandles() {
  static Handles* handles = new Handles;
  return *handles;
}

// Removes the generic bits and replaces each with its specific rights: GENERIC_READ gives
// kReadControl, kScManagerEnumerateService and 0x0010, which a standard user may have;
// GENERIC_WRITE adds kScManagerCreateService, which one may not.
std::uint32_t MapManagerRights(std::uint32_t access) {
  std::uint32_t mapped = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if ((access & kGenericRead) != 0) mapped |= kReadControl | kScManagerEnumerateService | 0x0010;
  if ((access & kGenericWrite) != 0) mapped |= kReadControl | kScManagerCreateService | 0x0020;
  if ((access & kGenericExecute) != 0) mapped |= kReadControl | kScManagerConnect | 0x0008;
  if ((access & kGenericAll) != 0) mapped |= kScManagerAllAccess;
  return mapped;
}

// Same mapping for services; GENERIC_EXECUTE brings kServiceStart and kServiceStop, so a standard
// user asking for it is denied.
std::uint32_t MapServiceRights(std::uint32_t access) {
  std::uint32_t mapped = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if ((access & kGenericRead) != 0) {
    mapped |=
        kReadControl | kServiceQueryConfig | kServiceQueryStatus | 0x0008 | kServiceInterrogate;
  }
  if ((access & kGenericWrite) != 0) mapped |= kReadControl | 0x0002;
  if ((access & kGenericExecute) != 0) {
    mapped |= kReadControl | kServiceStart | kServiceStop | kServicePauseContinue |
              kServiceUserDefinedControl;
  }
  if ((access & kGenericAll) != 0) mapped |= kServiceAllAccess;
  return mapped;
}

// The service a handle names, when the handle has the access.
const ServiceManagerHandle* ServiceHandle(ScHandle handle, std::uint32_t access) {
  // Manager handles are rejected here, as are handles that are not registered.
  if (handle == nullptr || !AllHandles().Holds(handle) || handle->service.empty()) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  // Every requested bit must be present; having only some of them fails with access denied.
  if ((handle->access & access) != access) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return handle;
}

// Returns a copy of the record as read at that moment; later changes do not affect it.
std::optional<ServiceRecord> Record(const std::string& name) {
  Services services = sim::Read<Services>();
  if (ServiceRecord* found = services.Find(name)) return *found;
  return std::nullopt;
}

void FillStatus(const ServiceRecord& record, ServiceStatus* status) {
  // Every service is reported as one running in its own process.
  status->serviceType = kServiceWin32OwnProcess;
  status->currentState = record.state;
  status->controlsAccepted = record.controlsAccepted;
  status->win32ExitCode = record.win32ExitCode;
  status->serviceSpecificExitCode = record.serviceSpecificExitCode;
  status->checkPoint = record.checkPoint;
  status->waitHint = record.waitHint;
}

// The record as a freshly stopped service has it.
ServiceRecord Reset(const ServiceRecord& record) {
  // Only the name, display name and image path carry over; state, process, dispatcher flag, exit
  // codes, checkpoint and wait hint all return to their defaults.
  ServiceRecord reset;
  reset.name = record.name;
  reset.displayName = record.displayName;
  reset.imagePath = record.imagePath;
  return reset;
}

// Changes the service's record; the result of body, or
// ERROR_SERVICE_DOES_NOT_EXIST when it went meanwhile.
std::uint32_t ChangeRecord(const std::string& name,
                           const std::function<std::uint32_t(ServiceRecord&)>& body) {
  // Finding the record inside the transaction means a service deleted between the caller's check
  // and this change yields kErrorServiceDoesNotExist.
  return sim::Transact([&](Transaction& transaction) -> std::uint32_t {
    ServiceRecord* record = transaction.Get<Services>().Find(name);
    return record == nullptr ? kErrorServiceDoesNotExist : body(*record);
  });
}

// Resets the record and keeps only the exit code that explains the stop.
void MarkStopped(const std::string& name, std::uint32_t exitCode) {
  ChangeRecord(name, [&](ServiceRecord& record) {
    record = Reset(record);
    record.win32ExitCode = exitCode;
    return sim::kTransactionSucceeded;
  });
}

// Our environment, with the variable that tells the program which service
// it was started as.
std::string ServiceEnvironment(const std::string& name) {
  std::string block;
  // Every existing entry that starts with the variable's name is dropped, so the child sees only
  // the name appended below.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).starts_with(sim::detail::kServiceVariable)) continue;
    block += *variable;
    block += '\0';
  }
  // The block is a series of NUL-terminated "NAME=value" entries ending in an extra NUL: for
  // service "svc" the last entry is "NORVANE_STARTED_SERVICE=svc", followed by two NULs.
  block += std::string(sim::detail::kServiceVariable) + "=" + name;
  block += '\0';
  block += '\0';
  return block;
}

// Starts the program as LocalSystem in the system folder.
bool SpawnService(const ServiceRecord& record, ProcessInformation* started) {
  std::wstring line = sim::WideFromUtf8(record.imagePath);
  // A path containing a space is quoted so the command line reads it as one program: C:\Program
  // Files\a.exe becomes "C:\Program Files\a.exe".
  if (line.find(L' ') != std::wstring::npos) line = L"\"" + line + L"\"";
  const std::string folder = WideToAnsi(kServiceFolder);
  const std::string environment = ServiceEnvironment(record.name);
  // Inherits no handles and opens no window.
  return sim::detail::StartProcess("StartServiceW", std::nullopt,
                                   sim::detail::CommandLine{WideToAnsi(line), line}, false,
                                   kCreateNoWindow, environment.c_str(), folder.c_str(),
                                   StartupInfo{}, started, sim::kLocalSystem);
}

// Waits until the started program's dispatcher connects; false when the
// program ends or the time runs out first.
bool AwaitDispatcher(const std::string& name, Handle process) {
  // Checks the record between 2 ms waits on the process, so the program's exit is noticed even
  // before the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kServicesPipeTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<ServiceRecord> record = Record(name);
    // Connected, or already past its start (a service may stop at once).
    if (!record || record->dispatcher || record->state != kServiceStartPending) return true;
    // If the program exits before connecting, the start counts as failed.
    if (WaitForSingleObject(process, 2) == kWaitObject0) return false;
  }
  return false;
}

// The right a control needs: stop, interrogate and user-defined codes 128 to 255 each have their
// own right; every other code needs kServicePauseContinue.
std::uint32_t AccessForControl(std::uint32_t control) {
  if (control == kServiceControlStop) return kServiceStop;
  if (control == kServiceControlInterrogate) return kServiceInterrogate;
  if (control >= 128 && control <= 255) return kServiceUserDefinedControl;
  return kServicePauseContinue;
}

// Why the service cannot take the control now; 0 when it can.
std::uint32_t ControlRefused(const ServiceRecord& record, std::uint32_t control) {
  // A stopped service refuses every control, including interrogate.
  if (record.state == kServiceStopped) return kErrorServiceNotActive;
  // Interrogate and user-defined controls pass in any running or pending state without checking
  // the accepted controls.
  if (control == kServiceControlInterrogate || control >= 128) return 0;
  if (record.state == kServiceStartPending || record.state == kServiceStopPending) {
    return kErrorServiceCannotAcceptCtrl;
  }
  std::uint32_t needed = kServiceAcceptPauseContinue;
  if (control == kServiceControlStop) needed = kServiceAcceptStop;
  if (control == kServiceControlParamChange) needed = kServiceAcceptParamChange;
  // For example, a stop sent to a service whose controlsAccepted lacks kServiceAcceptStop fails
  // with kErrorInvalidServiceControl.
  return (record.controlsAccepted & needed) != 0 ? 0 : kErrorInvalidServiceControl;
}

}  // namespace

ScHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                        std::uint32_t desiredAccess) {
  // Only the local machine and the default database name are served.
  if (machineName != nullptr ||
      (databaseName != nullptr && std::wstring_view(databaseName) != L"ServicesActive")) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  // Connect is always granted, whatever was asked.
  const std::uint32_t access = MapManagerRights(desiredAccess) | kScManagerConnect;
  // Without admin rights, any right beyond what a standard user may have makes the whole open
  // fail.
  if (!sim::HasAdminRights() && (access & ~kUserManagerRights) != 0) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return AllHandles().Add("", access);
}

ScHandle OpenServiceW(ScHandle manager, const wchar_t* serviceName, std::uint32_t desiredAccess) {
  // Services open only through a manager handle, not through another service handle.
  if (manager == nullptr || !AllHandles().Holds(manager) || !manager->service.empty()) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if (serviceName == nullptr) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  // An injected fault for this service name fails the call before the record is looked up.
  if (const auto fault = sim::InjectedFault("OpenServiceW", sim::Utf8FromWide(serviceName))) {
    Fail(*fault);
    return nullptr;
  }
  const std::optional<ServiceRecord> record = Record(sim::Utf8FromWide(serviceName));
  if (!record) {
    Fail(kErrorServiceDoesNotExist);
    return nullptr;
  }
  const std::uint32_t access = MapServiceRights(desiredAccess);
  if (!sim::HasAdminRights() && (access & ~kUserServiceRights) != 0) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  // The handle keeps the record's own name, which later calls use to find the service.
  return AllHandles().Add(record->name, access);
}

bool QueryServiceStatus(ScHandle service, ServiceStatus* status) {
  if (status == nullptr) return Fail(kErrorInvalidParameter);
  const ServiceManagerHandle* handle = ServiceHandle(service, kServiceQueryStatus);
  if (handle == nullptr) return false;
  const std::optional<ServiceRecord> record = Record(handle->service);
  if (!record) return Fail(kErrorServiceDoesNotExist);
  FillStatus(*record, status);
  return true;
}

bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess* status) {
  if (status == nullptr) return Fail(kErrorInvalidParameter);
  const ServiceManagerHandle* handle = ServiceHandle(service, kServiceQueryStatus);
  if (handle == nullptr) return false;
  const std::optional<ServiceRecord> record = Record(handle->service);
  if (!record) return Fail(kErrorServiceDoesNotExist);
  FillStatus(*record, &status->status);
  // A stopped service reports process ID 0, whatever process its record last held.
  status->processId = record->state == kServiceStopped ? 0 : record->process.pid;
  status->serviceFlags = 0;
  return true;
}

// Runs synchronously: it returns only once the program's dispatcher has connected, the program has
// moved past its start, or the wait has failed.
bool StartServiceW(ScHandle service, std::uint32_t /*argc*/, const wchar_t** /*argv*/) {
  const ServiceManagerHandle* handle = ServiceHandle(service, kServiceStart);
  if (handle == nullptr) return false;
  std::optional<ServiceRecord> starting;
  // Claiming the stopped record and setting it start-pending in one transaction means two
  // concurrent starts cannot both spawn a program.
  const std::uint32_t claimed = ChangeRecord(handle->service, [&](ServiceRecord& record) {
    if (record.state != kServiceStopped) return kErrorServiceAlreadyRunning;
    record = Reset(record);
    record.state = kServiceStartPending;
    starting = record;
    return sim::kTransactionSucceeded;
  });
  if (claimed != sim::kTransactionSucceeded) return Fail(claimed);
  ProcessInformation started;
  // If the spawn fails, the record returns to stopped with the spawn's error as its exit code.
  if (!SpawnService(*starting, &started)) {
    const std::uint32_t error = GetLastError();
    MarkStopped(handle->service, error);
    return Fail(error);
  }
  ChangeRecord(handle->service, [&](ServiceRecord& record) {
    // Records the spawned process so the child's dispatcher can match itself against it; the
    // identity read from the live process replaces the bare process ID when it can be read.
    record.process = sim::Owner{started.processId, 0};
    if (const auto state = sim::detail::ReadLinuxProcessState(started.processId)) {
      record.process = state->owner;
    }
    return sim::kTransactionSucceeded;
  });
  const bool connected = AwaitDispatcher(handle->service, started.process);
  // A program that never connects is killed and waited for before the record is reset, so no stray
  // process remains attached to the service.
  if (!connected) {
    TerminateProcess(started.process, kErrorServiceRequestTimeout);
    WaitForSingleObject(started.process, kInfinite);
    MarkStopped(handle->service, kErrorServiceRequestTimeout);
  }
  CloseHandle(started.process);
  CloseHandle(started.thread);
  return connected ? true : Fail(kErrorServiceRequestTimeout);
}

// The status is filled before the checks, so a refused control still reports the current state.
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus* status) {
  if (status == nullptr) return Fail(kErrorInvalidParameter);
  const ServiceManagerHandle* handle = ServiceHandle(service, AccessForControl(control));
  if (handle == nullptr) return false;
  std::optional<ServiceRecord> record = Record(handle->service);
  if (!record) return Fail(kErrorServiceDoesNotExist);
  FillStatus(*record, status);
  if (const std::uint32_t refused = ControlRefused(*record, control)) return Fail(refused);
  // Sent to the recorded process's socket; the call returns only after the handler has run or the
  // timeout has passed.
  if (!sim::detail::SendServiceControl(handle->service, record->process, control,
                                       kServicesPipeTimeout)) {
    return Fail(kErrorServiceRequestTimeout);
  }
  // Read again so the status shows what the handler reported, for example stop pending after a
  // stop.
  record = Record(handle->service);
  if (record) FillStatus(*record, status);
  return true;
}

bool CloseServiceHandle(ScHandle handle) {
  // A null, unknown or already-closed handle fails; otherwise the handle is deleted and must not
  // be used again.
  if (handle == nullptr || !AllHandles().Remove(handle)) return Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace platform
