// The part every test service program shares: registration of its control
// handler, its status reports and its stop, which only the stop control
// asks for.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/service_control.h"
#include "platform/sync.h"

namespace norvane::test {

class ServiceProgram {
 public:
  // Registers the handler (by default, the stop's) of the service's name;
  // false when the program was not started as that service.
  static bool Register(const wchar_t* name, platform::ServiceHandlerFunction handler = Handler) {
    status_ = platform::RegisterServiceCtrlHandlerW(name, handler);
    if (status_ == nullptr) return false;
    stop_.Reset(platform::CreateEventW(true, false));
    return true;
  }
  static void Report(std::uint32_t state, std::uint32_t accepted) {
    platform::ServiceStatus status;
    status.serviceType = platform::kServiceWin32OwnProcess;
    status.currentState = state;
    status.controlsAccepted = accepted;
    platform::SetServiceStatus(status_, status);
  }
  // Running until the stop control, then stopped.
  static void RunUntilStopped() {
    Report(platform::kServiceRunning, platform::kServiceAcceptStop);
    platform::WaitForSingleObject(stop_.Get(), platform::kInfinite);
    Report(platform::kServiceStopped, 0);
  }

 private:
  static void Handler(std::uint32_t control) {
    if (control != platform::kServiceControlStop) return;
    Report(platform::kServiceStopPending, platform::kServiceAcceptStop);
    platform::SetEvent(stop_.Get());
  }

  static inline platform::ServiceStatusHandle status_ = nullptr;
  static inline platform::UniqueHandle stop_;
};

}  // namespace norvane::test
