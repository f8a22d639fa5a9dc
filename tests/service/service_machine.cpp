/*
 * Builds a simulated machine for the service tests. The constructor links the built service and
 * client programs in at Windows paths and installs the service in the simulated Service Control
 * Manager. Start, stop and state each open the service through OpenService and poll its state. The
 * destructor stops a service that is still running, and Client runs the test client to its end.
 */
#include "tests/service/service_machine.h"

#include <thread>

#include "platform/service_control.h"
#include "platform/sim/identity.h"
#include "platform/sim/pipes.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "tests/service/open_service.h"

namespace norvane::test {

bool AClientTookThePipe() {
  namespace sim = platform::sim;
  // Polls up to 300 times, 100 ms apart, for about 30 s in all. Each round reads the simulated
  // pipe table afresh.
  for (int i = 0; i < 300; ++i) {
    for (const sim::NamedPipe& pipe : sim::Read<sim::NamedPipes>().pipes) {
      for (const sim::PipeInstance& instance : pipe.instances) {
        if (instance.state == sim::PipeInstanceState::kConnected && sim::IsAlive(instance.client)) {
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

namespace {

namespace sim = platform::sim;

void LinkProgram(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  // create_symlink fails when the link exists, so it is removed first; this lets
  // ReplaceServiceWithASilentOne relink the service path.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

}  // namespace

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search restarts one past each match, so overlapping parts count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

ServiceMachine::ServiceMachine() {
  LinkProgram(NORVANE_TUNNEL_SERVICE, HostPath(kServicePath));
  // The same client program sits beside the service, in a download folder and in a subfolder of
  // the service folder.
  for (const wchar_t* client : {kClientPath, kOutsideClientPath, kSubfolderClientPath}) {
    LinkProgram(NORVANE_IPC_CLIENT, HostPath(client));
  }
  std::string error;
  EXPECT_TRUE(sim::InstallService("NorvaneTunnel", "Norvane Tunnel",
                                  sim::Utf8FromWide(kServicePath), &error))
      << error;
}

void ServiceMachine::ReplaceServiceWithASilentOne() const {
  LinkProgram(NORVANE_SILENT_SERVICE, HostPath(kServicePath));
}

ServiceMachine::~ServiceMachine() {
  // Skips the stop when the service is already stopped.
  if (ServiceState() != platform::kServiceStopped) StopService();
}

bool ServiceMachine::StartService() const {
  OpenService service(platform::kServiceStart | platform::kServiceQueryStatus);
  if (service.get() == nullptr || !platform::StartServiceW(service.get(), 0, nullptr)) {
    return false;
  }
  return service.AwaitState(platform::kServiceRunning, std::chrono::seconds(60));
}

std::optional<std::chrono::milliseconds> ServiceMachine::StopService() const {
  OpenService service(platform::kServiceStop | platform::kServiceQueryStatus);
  if (service.get() == nullptr) return std::nullopt;
  // Timing starts before the stop control, so the result includes the control call itself.
  const auto start = std::chrono::steady_clock::now();
  platform::ServiceStatus status;
  if (!platform::ControlService(service.get(), platform::kServiceControlStop, &status)) {
    return std::nullopt;
  }
  if (!service.AwaitState(platform::kServiceStopped, std::chrono::seconds(30))) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

std::uint32_t ServiceMachine::ServiceState() const {
  OpenService service(platform::kServiceQueryStatus);
  return service.State();
}

Finished ServiceMachine::Client(const std::string& arguments, const std::wstring& path) const {
  // The path is quoted so "Program Files" stays one argument.
  return RunToEnd(Quoted(path) + " " + arguments);
}

}  // namespace norvane::test
