/*
 * Bridges a program's single service to the Windows service control manager and exposes the
 * manager-side calls used to open, query, start, control and close services. The service main and
 * control handler are kept in globals and called through WINAPI trampolines, because Windows calls
 * back with its own calling convention. Each global must be stored before Windows can call its
 * trampoline. StartServiceCtrlDispatcherW stores the main, and the service main must call
 * RegisterServiceCtrlHandlerW before any control can arrive. ServiceStatus mirrors SERVICE_STATUS
 * field for field, and conversions copy each field explicitly.
 */
#include "platform/service_control.h"

#include <windows.h>

namespace platform {

// Equal size backs the field-by-field copies below, which list the fields in Windows' order.
static_assert(sizeof(ServiceStatus) == sizeof(SERVICE_STATUS));
static_assert(kServiceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(kServiceStopped == SERVICE_STOPPED);
static_assert(kServiceStartPending == SERVICE_START_PENDING);
static_assert(kServiceStopPending == SERVICE_STOP_PENDING);
static_assert(kServiceRunning == SERVICE_RUNNING);
static_assert(kServiceContinuePending == SERVICE_CONTINUE_PENDING);
static_assert(kServicePausePending == SERVICE_PAUSE_PENDING);
static_assert(kServicePaused == SERVICE_PAUSED);
static_assert(kServiceControlStop == SERVICE_CONTROL_STOP);
static_assert(kServiceControlPause == SERVICE_CONTROL_PAUSE);
static_assert(kServiceControlContinue == SERVICE_CONTROL_CONTINUE);
static_assert(kServiceControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kServiceControlParamChange == SERVICE_CONTROL_PARAMCHANGE);
static_assert(kServiceAcceptStop == SERVICE_ACCEPT_STOP);
static_assert(kServiceAcceptPauseContinue == SERVICE_ACCEPT_PAUSE_CONTINUE);
static_assert(kServiceAcceptParamChange == SERVICE_ACCEPT_PARAMCHANGE);
static_assert(kScManagerConnect == SC_MANAGER_CONNECT);
static_assert(kScManagerCreateService == SC_MANAGER_CREATE_SERVICE);
static_assert(kScManagerEnumerateService == SC_MANAGER_ENUMERATE_SERVICE);
static_assert(kScManagerAllAccess == SC_MANAGER_ALL_ACCESS);
static_assert(kServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(kServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(kServiceStart == SERVICE_START);
static_assert(kServiceStop == SERVICE_STOP);
static_assert(kServicePauseContinue == SERVICE_PAUSE_CONTINUE);
static_assert(kServiceInterrogate == SERVICE_INTERROGATE);
static_assert(kServiceUserDefinedControl == SERVICE_USER_DEFINED_CONTROL);
static_assert(kServiceAllAccess == SERVICE_ALL_ACCESS);
static_assert(kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(kErrorInvalidServiceControl == ERROR_INVALID_SERVICE_CONTROL);
static_assert(kErrorServiceRequestTimeout == ERROR_SERVICE_REQUEST_TIMEOUT);
static_assert(kErrorServiceAlreadyRunning == ERROR_SERVICE_ALREADY_RUNNING);
static_assert(kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(kErrorServiceCannotAcceptCtrl == ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
static_assert(kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE);
static_assert(kErrorFailedServiceControllerConnect == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
static_assert(kErrorProcessAborted == ERROR_PROCESS_ABORTED);
static_assert(kErrorServiceNotInExe == ERROR_SERVICE_NOT_IN_EXE);

namespace {

// A program runs one service: its functions, which Windows calls through
// these trampolines with its calling convention.
ServiceMainFunction g_serviceMain = nullptr;
// Stays null until RegisterServiceCtrlHandlerW stores a handler.
ServiceHandlerFunction g_handler = nullptr;

// Windows calls this on a thread it creates. argc and argv are forwarded unchanged.
void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
  g_serviceMain(argc, argv);
}

// Runs on the dispatcher thread for every control code Windows delivers.
void WINAPI HandlerTrampoline(DWORD control) {
  g_handler(control);
}

// Used where a SERVICE_STATUS from Windows must be handed back to callers.
ServiceStatus FromWindows(const SERVICE_STATUS& status) {
  return {status.dwServiceType,
          status.dwCurrentState,
          status.dwControlsAccepted,
          status.dwWin32ExitCode,
          status.dwServiceSpecificExitCode,
          status.dwCheckPoint,
          status.dwWaitHint};
}

}  // namespace

// Only table[0] is read, since one service is supported. entries[1] stays zeroed as the terminator
// Windows requires. The call blocks until the service stops, and fails with
// kErrorFailedServiceControllerConnect when the process was not started by the service manager.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table) {
  // Stored before dispatching, because Windows may call ServiceMainTrampoline as soon as the
  // dispatcher starts.
  g_serviceMain = table[0].serviceProc;
  SERVICE_TABLE_ENTRYW entries[2] = {};
  entries[0].lpServiceName = const_cast<wchar_t*>(table[0].serviceName);
  // A null procedure stays null instead of pointing at a trampoline that would call a null
  // function.
  entries[0].lpServiceProc = table[0].serviceProc != nullptr ? ServiceMainTrampoline : nullptr;
  return ::StartServiceCtrlDispatcherW(entries) != FALSE;
}

ServiceStatusHandle RegisterServiceCtrlHandlerW(const wchar_t* serviceName,
                                                ServiceHandlerFunction handler) {
  // Assigned before registering, so a control arriving right after registration finds the handler
  // set.
  g_handler = handler;
  return reinterpret_cast<ServiceStatusHandle>(
      ::RegisterServiceCtrlHandlerW(serviceName, HandlerTrampoline));
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS windowsStatus{status.serviceType,
                               status.currentState,
                               status.controlsAccepted,
                               status.win32ExitCode,
                               status.serviceSpecificExitCode,
                               status.checkPoint,
                               status.waitHint};
  return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &windowsStatus) !=
         FALSE;
}

// Returns null on failure, as do OpenServiceW and the cast handles below.
ScHandle OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                        std::uint32_t desiredAccess) {
  return reinterpret_cast<ScHandle>(::OpenSCManagerW(machineName, databaseName, desiredAccess));
}

ScHandle OpenServiceW(ScHandle manager, const wchar_t* serviceName, std::uint32_t desiredAccess) {
  return reinterpret_cast<ScHandle>(
      ::OpenServiceW(reinterpret_cast<SC_HANDLE>(manager), serviceName, desiredAccess));
}

bool QueryServiceStatus(ScHandle service, ServiceStatus* status) {
  SERVICE_STATUS windowsStatus{};
  if (::QueryServiceStatus(reinterpret_cast<SC_HANDLE>(service), &windowsStatus) == FALSE) {
    return false;
  }
  *status = FromWindows(windowsStatus);
  return true;
}

// The buffer is exactly one SERVICE_STATUS_PROCESS, so the needed size is ignored.
bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess* status) {
  SERVICE_STATUS_PROCESS windowsStatus{};
  DWORD needed = 0;
  if (::QueryServiceStatusEx(reinterpret_cast<SC_HANDLE>(service), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&windowsStatus), sizeof windowsStatus,
                             &needed) == FALSE) {
    return false;
  }
  status->status = {windowsStatus.dwServiceType,
                    windowsStatus.dwCurrentState,
                    windowsStatus.dwControlsAccepted,
                    windowsStatus.dwWin32ExitCode,
                    windowsStatus.dwServiceSpecificExitCode,
                    windowsStatus.dwCheckPoint,
                    windowsStatus.dwWaitHint};
  status->processId = windowsStatus.dwProcessId;
  status->serviceFlags = windowsStatus.dwServiceFlags;
  return true;
}

bool StartServiceW(ScHandle service, std::uint32_t argc, const wchar_t** argv) {
  return ::StartServiceW(reinterpret_cast<SC_HANDLE>(service), argc, argv) != FALSE;
}

// *status is written even on failure. Fields that Windows did not fill stay zero.
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus* status) {
  SERVICE_STATUS windowsStatus{};
  const bool ok =
      ::ControlService(reinterpret_cast<SC_HANDLE>(service), control, &windowsStatus) != FALSE;
  *status = FromWindows(windowsStatus);
  return ok;
}

// Closes handles from both OpenSCManagerW and OpenServiceW.
bool CloseServiceHandle(ScHandle handle) {
  return ::CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle)) != FALSE;
}

}  // namespace platform
