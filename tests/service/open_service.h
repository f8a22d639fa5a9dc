// The service "NorvaneTunnel" opened through the Service Control Manager
// with the access asked for, closed with the scope; for the tests that
// start, ask and stop it, on the simulated host and on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/service_control.h"

namespace norvane::test {

class OpenService {
 public:
  explicit OpenService(std::uint32_t access) {
    manager_ = platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
    if (manager_ != nullptr) service_ = platform::OpenServiceW(manager_, L"NorvaneTunnel", access);
  }
  ~OpenService() {
    if (service_ != nullptr) platform::CloseServiceHandle(service_);
    if (manager_ != nullptr) platform::CloseServiceHandle(manager_);
  }
  OpenService(const OpenService&) = delete;
  OpenService& operator=(const OpenService&) = delete;

  platform::ScHandle get() const { return service_; }

  // SERVICE_RUNNING, ...; 0 when it cannot be asked.
  std::uint32_t State() const {
    platform::ServiceStatus status;
    return platform::QueryServiceStatus(service_, &status) ? status.currentState : 0;
  }
  bool AwaitState(std::uint32_t state, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (State() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  platform::ScHandle manager_ = nullptr;
  platform::ScHandle service_ = nullptr;
};

}  // namespace norvane::test
