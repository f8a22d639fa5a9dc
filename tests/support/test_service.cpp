// A service program for the Service Control Manager's tests, the service
// "NorvaneTestService": it runs until it is stopped, accepting the stop
// control only. Started by hand it ends with the dispatcher's error.
#include "platform/process.h"
#include "platform/service_control.h"
#include "tests/support/service_program.h"

namespace {

using norvane::test::ServiceProgram;

constexpr wchar_t kName[] = L"NorvaneTestService";

void ServiceMain(std::uint32_t, wchar_t**) {
  if (!ServiceProgram::Register(kName)) return;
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
