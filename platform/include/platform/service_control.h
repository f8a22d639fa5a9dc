// Windows services: a service program's side (the control dispatcher, its
// control handler and the status it reports) and other programs' side
// (opening the Service Control Manager and a service, asking its status,
// starting it and sending it controls).
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

struct ServiceManagerHandle;
// SC_HANDLE, closed with CloseServiceHandle.
using ScHandle = ServiceManagerHandle*;
struct ServiceStatusRegistration;
// SERVICE_STATUS_HANDLE; not closed.
using ServiceStatusHandle = ServiceStatusRegistration*;

// SERVICE_STATUS.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x00000010;

// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Controls, and the controls a service accepts.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceAcceptStop = 0x00000001;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x00000002;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x00000008;

// Access rights of the Service Control Manager and of a service.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerAllAccess = 0x000F003F;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceAllAccess = 0x000F01FF;

inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;

using ServiceMainFunction = void (*)(std::uint32_t argc, wchar_t** argv);
using ServiceHandlerFunction = void (*)(std::uint32_t control);

// SERVICE_TABLE_ENTRYW; the table ends with an entry of nulls.
struct ServiceTableEntry {
  const wchar_t* serviceName = nullptr;
  ServiceMainFunction serviceProc = nullptr;
};

// Connects the program's main thread to the Service Control Manager, which
// runs the started service's ServiceMain on a thread of its own and its
// control handler on this thread; returns once the service has reported
// SERVICE_STOPPED. A program the manager did not start as a service fails
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table);

// The handle SetServiceStatus takes, for the service of this program the
// name gives (from its ServiceMain); null with the last error otherwise.
ServiceStatusHandle RegisterServiceCtrlHandlerW(const wchar_t* serviceName,
                                                ServiceHandlerFunction handler);

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// The local machine's manager (machineName and databaseName null); null with
// ERROR_ACCESS_DENIED when the caller may not have the access (a standard
// user may connect, enumerate and read, not create services).
ScHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                        std::uint32_t desiredAccess);

// A service by name (letter case ignored); null with
// ERROR_SERVICE_DOES_NOT_EXIST, or ERROR_ACCESS_DENIED when the caller may
// not have the access (a standard user may query and interrogate it, not
// start, stop or change it).
ScHandle OpenServiceW(ScHandle manager, const wchar_t* serviceName, std::uint32_t desiredAccess);

bool QueryServiceStatus(ScHandle service, ServiceStatus* status);

// SERVICE_STATUS_PROCESS: the status and the id of the service's process (0
// while none runs).
struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t processId = 0;
  std::uint32_t serviceFlags = 0;
};
// QueryServiceStatusEx with SC_STATUS_PROCESS_INFO.
bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess* status);

// Starts the service's program as its account and returns once its
// dispatcher has connected (the service then is start pending, or further);
// ERROR_SERVICE_ALREADY_RUNNING when it is not stopped,
// ERROR_SERVICE_REQUEST_TIMEOUT when the program does not connect in time.
bool StartServiceW(ScHandle service, std::uint32_t argc, const wchar_t** argv);

// Sends the control and returns the status once the handler has returned:
// ERROR_SERVICE_NOT_ACTIVE for a stopped service,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is start or stop pending,
// ERROR_INVALID_SERVICE_CONTROL for a control it does not accept.
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus* status);

bool CloseServiceHandle(ScHandle handle);

}  // namespace platform
