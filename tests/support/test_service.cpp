// A service program for the Service Control Manager's tests, the service
// "NorvaneTestService": it runs until it is stopped, accepting the stop
// control only. Started by hand it ends with the dispatcher's error.
// Started with NORVANE_TEST_SERVICE_LINGERS set, its stop handler reports
// SERVICE_STOPPED itself and returns only once the service runs again (in
// another process) or ten seconds have passed, so the process outlives its
// reported stop.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/service_control.h"
#include "tests/support/service_program.h"

namespace {

using norvane::test::ServiceProgram;

constexpr wchar_t kName[] = L"NorvaneTestService";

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

void LingeringStopHandler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  ServiceProgram::Report(platform::kServiceStopped, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CurrentState() != platform::kServiceRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServiceMain(std::uint32_t, wchar_t**) {
  const bool lingers = std::getenv("NORVANE_TEST_SERVICE_LINGERS") != nullptr;
  if (!(lingers ? ServiceProgram::Register(kName, LingeringStopHandler)
                : ServiceProgram::Register(kName))) {
    return;
  }
  ServiceProgram::Report(platform::kServiceStartPending, 0);
  ServiceProgram::RunUntilStopped();
}

}  // namespace

int main() {
  const platform::ServiceTableEntry table[] = {{kName, ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcherW(table)) {
    platform::ExitProcess(platform::GetLastError());
  }
  return 0;
}
