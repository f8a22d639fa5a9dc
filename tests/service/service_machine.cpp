#include "tests/service/service_machine.h"

#include <thread>

#include "platform/service_control.h"
#include "platform/sim/identity.h"
#include "platform/sim/services.h"
#include "platform/sim/text.h"
#include "platform/text.h"

namespace norvane::test {

namespace {

namespace sim = platform::sim;

constexpr wchar_t kServiceName[] = L"NorvaneTunnel";

void LinkProgram(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

// The service opened with the access, closed with the scope.
class OpenService {
 public:
  explicit OpenService(std::uint32_t access) {
    manager_ = platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
    if (manager_ != nullptr) service_ = platform::OpenServiceW(manager_, kServiceName, access);
  }
  ~OpenService() {
    if (service_ != nullptr) platform::CloseServiceHandle(service_);
    if (manager_ != nullptr) platform::CloseServiceHandle(manager_);
  }
  OpenService(const OpenService&) = delete;
  OpenService& operator=(const OpenService&) = delete;

  platform::ScHandle get() const { return service_; }

 private:
  platform::ScHandle manager_ = nullptr;
  platform::ScHandle service_ = nullptr;
};

std::uint32_t StateOf(platform::ScHandle service) {
  platform::ServiceStatus status;
  return platform::QueryServiceStatus(service, &status) ? status.currentState : 0;
}

bool AwaitState(platform::ScHandle service, std::uint32_t state,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (StateOf(service) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

ServiceMachine::ServiceMachine() {
  LinkProgram(NORVANE_TUNNEL_SERVICE, HostPath(kServicePath));
  for (const wchar_t* client : {kClientPath, kOutsideClientPath, kSubfolderClientPath}) {
    LinkProgram(NORVANE_IPC_CLIENT, HostPath(client));
  }
  std::string error;
  EXPECT_TRUE(sim::InstallService("NorvaneTunnel", "Norvane Tunnel",
                                  sim::Utf8FromWide(kServicePath), &error))
      << error;
}

ServiceMachine::~ServiceMachine() {
  if (ServiceState() != platform::kServiceStopped) StopService();
}

bool ServiceMachine::StartService() const {
  OpenService service(platform::kServiceStart | platform::kServiceQueryStatus);
  if (service.get() == nullptr || !platform::StartServiceW(service.get(), 0, nullptr)) {
    return false;
  }
  return AwaitState(service.get(), platform::kServiceRunning, std::chrono::seconds(60));
}

std::optional<std::chrono::milliseconds> ServiceMachine::StopService() const {
  OpenService service(platform::kServiceStop | platform::kServiceQueryStatus);
  if (service.get() == nullptr) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  platform::ServiceStatus status;
  if (!platform::ControlService(service.get(), platform::kServiceControlStop, &status)) {
    return std::nullopt;
  }
  if (!AwaitState(service.get(), platform::kServiceStopped, std::chrono::seconds(30))) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

std::uint32_t ServiceMachine::ServiceState() const {
  OpenService service(platform::kServiceQueryStatus);
  return service.get() == nullptr ? 0 : StateOf(service.get());
}

Finished ServiceMachine::Client(const std::string& arguments, const std::wstring& path) const {
  return RunToEnd(Quoted(path) + " " + arguments);
}

}  // namespace norvane::test
