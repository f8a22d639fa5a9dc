// A service program that stands in for "NorvaneTunnel" and never answers:
// its pipe takes a client and reads its request, and no reply ever comes,
// until the service is stopped. For the service client's time limits.
#include <thread>

#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/service_control.h"
#include "platform/sync.h"
#include "service/ipc/pipe_protocol.h"
#include "tests/support/service_program.h"

namespace {

using norvane::test::ServiceProgram;

constexpr wchar_t kName[] = L"NorvaneTunnel";
// Users may read and write, as the real service's pipe lets them.
constexpr wchar_t kSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;BU)";

void ServiceMain(std::uint32_t, wchar_t**) {
  if (!ServiceProgram::Register(kName)) return;
  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, platform::kSddlRevision1,
                                                                 &descriptor);
  const platform::SecurityAttributes attributes{descriptor, false};
  const platform::UniqueHandle pipe(platform::CreateNamedPipeW(
      norvane::ipc::kPipeName, platform::kPipeAccessDuplex, 0, 1, 4096, 4096, 0, &attributes));
  platform::LocalFree(descriptor);
  // Its read ends when the pipe is closed at the stop.
  std::thread([instance = pipe.Get()] {
    std::uint32_t command = 0;
    if (platform::ConnectNamedPipe(instance) ||
        platform::GetLastError() == platform::kErrorPipeConnected) {
      norvane::ipc::ReadNumber(instance, &command);
    }
  }).detach();
  ServiceProgram::RunUntilStopped();
}

}  // namespace

int main() {
  const platform::ServiceTableEntry table[] = {{kName, ServiceMain}, {nullptr, nullptr}};
  return platform::StartServiceCtrlDispatcherW(table) ? 0
                                                      : static_cast<int>(platform::GetLastError());
}
