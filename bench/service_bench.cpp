// The tunnel service on the simulated host, started by its Service Control
// Manager: a status request over its pipe against a bare echo of the same
// request over the same transport (a pipe server that reads the request and
// writes a reply of the status reply's size), timed by one client in the
// service's folder, as the ratio of the medians (goal <= 1.5); and the time
// from the stop control to STOPPED with a client connected that sends
// nothing (goal < 1 s).
//
// The client is this program, linked into the service's folder and started
// there: "service_bench client N" times N requests of each kind, "service_bench
// silent" connects and waits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/services.h"
#include "service/ipc/pipe_protocol.h"

namespace {

constexpr wchar_t kEchoPipe[] = L"\\\\.\\pipe\\NorvaneBenchEcho";
constexpr wchar_t kServicePath[] = L"C:\\Program Files\\Norvane\\tunnel_service.exe";
constexpr wchar_t kClientPath[] = L"C:\\Program Files\\Norvane\\service_bench.exe";
// The idle service's status reply, which the echo's reply matches in size.
const std::string kIdleStatus = "OK running=0 tunnel=0 up=0 down=0";

platform::Handle OpenPipe(const wchar_t* name) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    platform::WaitNamedPipeW(name, 2000);
    const platform::Handle pipe =
        platform::CreateFileW(name, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0);
    if (pipe != platform::kInvalidHandleValue) return pipe;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return platform::kInvalidHandleValue;
}

// One status request, from the open to the reply; false when unanswered.
bool StatusRequest(const wchar_t* name) {
  const platform::Handle pipe = OpenPipe(name);
  if (pipe == platform::kInvalidHandleValue) return false;
  std::string reply;
  const bool answered =
      norvane::ipc::WriteNumber(pipe, static_cast<std::uint32_t>(norvane::ipc::Command::Status)) &&
      norvane::ipc::WriteFrame(pipe, "") && norvane::ipc::ReadFrame(pipe, &reply);
  platform::CloseHandle(pipe);
  return answered && reply.size() == kIdleStatus.size();
}

int RunClient(int requests) {
  std::vector<double> status;
  std::vector<double> echo;
  for (int i = 0; i < requests; ++i) {
    for (auto [name, times] : {std::pair{norvane::ipc::kPipeName, &status}, {kEchoPipe, &echo}}) {
      const bench::Clock::time_point start = bench::Clock::now();
      if (!StatusRequest(name)) return 1;
      times->push_back(bench::MicrosecondsSince(start));
    }
  }
  std::cout << bench::Median(status) << " " << bench::Median(echo) << "\n";
  return 0;
}

int RunSilent() {
  const platform::Handle pipe = OpenPipe(norvane::ipc::kPipeName);
  if (pipe == platform::kInvalidHandleValue) return 1;
  std::cout << "connected" << std::endl;
  std::string reply;
  norvane::ipc::ReadFrame(pipe, &reply);
  platform::CloseHandle(pipe);
  return 0;
}

// The bare echo: one connection at a time, as the service serves them.
void ServeEcho(const std::atomic<bool>* stop) {
  while (!stop->load()) {
    const platform::Handle pipe = platform::CreateNamedPipeW(
        kEchoPipe, platform::kPipeAccessDuplex, platform::kPipeTypeByte | platform::kPipeWait,
        platform::kPipeUnlimitedInstances, 1048576, 1048576, 0, nullptr);
    if (pipe == platform::kInvalidHandleValue) return;
    if (platform::ConnectNamedPipe(pipe) ||
        platform::GetLastError() == platform::kErrorPipeConnected) {
      std::uint32_t command = 0;
      std::string payload;
      if (norvane::ipc::ReadNumber(pipe, &command) && norvane::ipc::ReadFrame(pipe, &payload)) {
        norvane::ipc::WriteFrame(pipe, std::string(kIdleStatus.size(), 'e'));
      }
      platform::FlushFileBuffers(pipe);
      platform::DisconnectNamedPipe(pipe);
    }
    platform::CloseHandle(pipe);
  }
}

// A child in the service's folder, its standard output on a pipe.
struct Child {
  platform::ProcessInformation process;
  platform::Handle output = nullptr;
};

bool StartChild(const std::string& arguments, Child* child) {
  platform::Handle write = nullptr;
  if (!platform::CreatePipe(&child->output, &write, true)) return false;
  platform::SetHandleInheritable(child->output, false);
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = write;
  startup.stdError = write;
  std::string line = "\"C:\\Program Files\\Norvane\\service_bench.exe\" " + arguments;
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  const bool started = platform::CreateProcessA(nullptr, writable.data(), true, 0, nullptr, nullptr,
                                                startup, &child->process);
  platform::CloseHandle(write);
  return started;
}

// The child's output up to its first line feed, or all of it.
std::string FirstLine(platform::Handle output) {
  std::string text;
  char c = 0;
  std::uint32_t read = 0;
  while (platform::ReadFile(output, &c, 1, &read) && read == 1 && c != '\n') text += c;
  return text;
}

void EndChild(Child* child) {
  platform::WaitForSingleObject(child->process.process, 30000);
  for (platform::Handle handle : {child->process.process, child->process.thread, child->output}) {
    platform::CloseHandle(handle);
  }
}

class Service {
 public:
  Service() {
    manager_ = platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
    service_ = platform::OpenServiceW(
        manager_, L"NorvaneTunnel",
        platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus);
  }
  ~Service() {
    platform::CloseServiceHandle(service_);
    platform::CloseServiceHandle(manager_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Start() const {
    return platform::StartServiceW(service_, 0, nullptr) && Await(platform::kServiceRunning);
  }
  // Milliseconds from the stop control to STOPPED; negative when it failed.
  double Stop() const {
    const bench::Clock::time_point start = bench::Clock::now();
    platform::ServiceStatus status;
    if (!platform::ControlService(service_, platform::kServiceControlStop, &status) ||
        !Await(platform::kServiceStopped)) {
      return -1;
    }
    return bench::MillisecondsSince(start);
  }

 private:
  bool Await(std::uint32_t state) const {
    const bench::Clock::time_point deadline = bench::Clock::now() + std::chrono::seconds(60);
    while (bench::Clock::now() < deadline) {
      platform::ServiceStatus status;
      if (platform::QueryServiceStatus(service_, &status) && status.currentState == state) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  platform::ScHandle manager_ = nullptr;
  platform::ScHandle service_ = nullptr;
};

bool PrepareServiceMachine(const std::filesystem::path& self, std::string* error) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("norvane-service-bench-" + std::to_string(bench::Clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(root);
  if (!bench::PrepareXrayMachine(root, error)) return false;
  for (auto [target, link] :
       {std::pair{std::filesystem::path(NORVANE_TUNNEL_SERVICE), kServicePath},
        {self, kClientPath}}) {
    std::filesystem::create_symlink(target, platform::HostPath(link));
  }
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  return platform::sim::InstallService("NorvaneTunnel", "Norvane Tunnel",
                                       "C:\\Program Files\\Norvane\\tunnel_service.exe", error);
}

int Measure(const std::filesystem::path& self, int iterations) {
  std::string error;
  if (!PrepareServiceMachine(self, &error)) {
    std::cerr << "service_bench: " << error << "\n";
    return 1;
  }
  std::atomic<bool> stopEcho{false};
  std::thread echo(ServeEcho, &stopEcho);
  const Service service;
  if (!service.Start()) {
    std::cerr << "service_bench: the service did not start\n";
    return 1;
  }

  Child client;
  if (!StartChild("client " + std::to_string(iterations * 100), &client)) return 1;
  std::istringstream medians(FirstLine(client.output));
  EndChild(&client);
  double status = 0;
  double bare = 0;
  if (!(medians >> status >> bare) || bare <= 0) {
    std::cerr << "service_bench: the client measured nothing\n";
    return 1;
  }
  std::printf(
      "status request over the pipe: median %.0f us, bare echo %.0f us, ratio %.2f "
      "(goal <= 1.5)\n",
      status, bare, status / bare);

  std::vector<double> stops;
  for (int i = 0; i < iterations; ++i) {
    if (i > 0 && !service.Start()) return 1;
    Child silent;
    if (!StartChild("silent", &silent) || FirstLine(silent.output) != "connected") return 1;
    // Long enough for the listener to take the connection and wait on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stops.push_back(service.Stop());
    EndChild(&silent);
    if (stops.back() < 0) return 1;
  }
  std::printf(
      "stop with a silent client connected: median %.0f ms to STOPPED over %zu stops "
      "(goal < 1000)\n",
      bench::Median(stops), stops.size());
  stopEcho = true;
  // The echo waits for a client: one last connection lets it see the flag.
  StatusRequest(kEchoPipe);
  echo.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client" && argc > 2) return RunClient(std::stoi(argv[2]));
  if (mode == "silent") return RunSilent();
  std::error_code error;
  // Before the machine's folder becomes the current one.
  const std::filesystem::path self = std::filesystem::canonical(argv[0], error);
  if (error) return 1;
  return Measure(self, bench::IterationsArgument(argc, argv, 5));
}
