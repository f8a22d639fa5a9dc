// A service program for the Service Control Manager's tests, the service
// "NorvaneTestService": it runs until it is stopped, accepting the stop
// control only. Started by hand it ends with the dispatcher's error.
// Started with NORVANE_TEST_SERVICE_LINGERS set, its stop handler reports
// SERVICE_STOPPED itself and returns only once the service runs again (in
// another process) or ten seconds have passed, so the process outlives its
// reported stop.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

bool g_lingers = false;

std::uint32_t CurrentState() {
  platform::ScHandle manager =
      platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
  if (manager == nullptr) return 0;
  platform::ScHandle service =
      platform::OpenServiceW(manager, kName, platform::kServiceQueryStatus);
  platform::ServiceStatus status;
  const bool known = service != nullptr && platform::QueryServiceStatus(service, &status);
  if (service != nullptr) platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  return known ? status.currentState : 0;
}

void LingerPastTheStop() {
  Report(platform::kServiceStopped, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CurrentState() != platform::kServiceRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Handler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  if (g_lingers) return LingerPastTheStop();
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
  g_lingers = std::getenv("NORVANE_TEST_SERVICE_LINGERS") != nullptr;
  const platform::ServiceTableEntry table[] = {{kName, ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcherW(table)) {
    platform::ExitProcess(platform::GetLastError());
  }
  return 0;
}
