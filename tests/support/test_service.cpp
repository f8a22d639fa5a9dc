// A service program for the Service Control Manager's tests, the service
// "NorvaneTestService": it runs until it is stopped, accepting the stop
// control only. Started by hand it ends with the dispatcher's error.
#include <atomic>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/sync.h"

namespace {

constexpr wchar_t kName[] = L"NorvaneTestService";

platform::ServiceStatusHandle g_status = nullptr;
platform::Handle g_stop = nullptr;

void Report(std::uint32_t state, std::uint32_t accepted) {
  platform::ServiceStatus status;
  status.serviceType = platform::kServiceWin32OwnProcess;
  status.currentState = state;
  status.controlsAccepted = accepted;
  platform::SetServiceStatus(g_status, status);
}

void Handler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  Report(platform::kServiceStopPending, platform::kServiceAcceptStop);
  platform::SetEvent(g_stop);
}

void ServiceMain(std::uint32_t, wchar_t**) {
  g_status = platform::RegisterServiceCtrlHandlerW(kName, Handler);
  if (g_status == nullptr) return;
  g_stop = platform::CreateEventW(true, false);
  Report(platform::kServiceStartPending, 0);
  Report(platform::kServiceRunning, platform::kServiceAcceptStop);
  platform::WaitForSingleObject(g_stop, platform::kInfinite);
  Report(platform::kServiceStopped, 0);
}

}  // namespace

int main() {
  const platform::ServiceTableEntry table[] = {{kName, ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcherW(table)) {
    platform::ExitProcess(platform::GetLastError());
  }
  return 0;
}
