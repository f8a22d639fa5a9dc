/*
 * Implements "service", which strips the action word and dispatches. Install and remove change the
 * simulated service records directly and report the error text their sim call fills in. Show reads
 * a copy of the service list. Start and stop go through the Service Control Manager wrappers in
 * platform: they open the manager and the service and send the request. They then poll the status
 * until it reaches the wanted state, stops, or runs out of time.
 */
#include <iostream>
#include <thread>

#include "command.h"
#include "messages.h"
#include "platform/handle.h"
#include "platform/service_control.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace {

namespace sim = platform::sim;

int Install(const std::vector<std::string>& arguments) {
  // Either NAME WINPATH or NAME WINPATH --display TEXT; the option may only come last.
  if (arguments.size() != 2 && arguments.size() != 4) {
    return Usage("service install needs NAME WINPATH [--display TEXT]");
  }
  // Stays empty when --display is not given and is passed to InstallService that way.
  std::string display;
  if (arguments.size() == 4) {
    if (arguments[2] != "--display") return Usage("unknown option: " + arguments[2]);
    display = arguments[3];
  }
  std::string error;
  if (!sim::InstallService(arguments[0], display, arguments[1], &error)) return Failure(error);
  return 0;
}

int Remove(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Usage("service remove needs NAME");
  std::string error;
  if (!sim::RemoveService(arguments[0], &error)) return Failure(error);
  return 0;
}

int Show(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Usage("service show takes at most one NAME");
  sim::Services services = sim::Read<sim::Services>();
  // A named service that does not exist fails with exit code 1 rather than printing nothing.
  if (arguments.size() == 1 && services.Find(arguments[0]) == nullptr) {
    return Failure("no service named " + arguments[0]);
  }
  for (const sim::ServiceRecord& service : services.services) {
    // Matches by address against the record Find returns, so only that one record is printed.
    if (arguments.size() == 1 && &service != services.Find(arguments[0])) continue;
    std::cout << service.name << " (" << service.displayName << ")\n"
              << "  program   " << service.imagePath << "\n"
              << "  account   LocalSystem\n"
              << "  state     " << sim::ServiceStateName(service.state) << "\n"
              << "  accepts   " << ((service.controlsAccepted & 1) != 0 ? "stop" : "-") << "\n"
              << "  exit code " << service.win32ExitCode << "\n";
    // A pid of 0 means there is no process, so the line is left out.
    if (service.process.pid != 0) std::cout << "  process   " << service.process.pid << "\n";
  }
  return 0;
}

// Starts or stops the service through the Service Control Manager as the
// calling identity, as sc.exe does, and waits until it runs or has stopped.
int StartOrStop(const std::vector<std::string>& arguments, bool start) {
  if (arguments.size() != 1)
    return Usage(std::string("service ") + (start ? "start" : "stop") + " needs NAME");
  platform::ScHandle manager =
      platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
  if (manager == nullptr)
    return Failure("OpenSCManager failed " + std::to_string(platform::GetLastError()));
  const std::wstring name = sim::WideFromUtf8(arguments[0]);
  platform::ScHandle service = platform::OpenServiceW(
      manager, name.c_str(),
      platform::kServiceQueryStatus | (start ? platform::kServiceStart : platform::kServiceStop));
  if (service == nullptr) {
    // Read before CloseServiceHandle, which could replace the last error.
    const std::uint32_t error = platform::GetLastError();
    platform::CloseServiceHandle(manager);
    return Failure("OpenService failed " + std::to_string(error));
  }
  platform::ServiceStatus status;
  const bool sent = start
                        ? platform::StartServiceW(service, 0, nullptr)
                        : platform::ControlService(service, platform::kServiceControlStop, &status);
  // Captured right after the request, so the status queries below cannot overwrite it.
  const std::uint32_t error = platform::GetLastError();
  const std::uint32_t wanted = start ? platform::kServiceRunning : platform::kServiceStopped;
  // Polls at most 600 times at 100 ms, about a minute. A stopped state also ends the wait, so a
  // start whose service exits at once does not wait the full minute. On timeout the last queried
  // state is printed.
  for (int i = 0; sent && i < 600; ++i) {
    if (platform::QueryServiceStatus(service, &status) &&
        (status.currentState == wanted || status.currentState == platform::kServiceStopped)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  if (!sent)
    return Failure(std::string(start ? "StartService" : "ControlService") + " failed " +
                   std::to_string(error));
  std::cout << sim::ServiceStateName(status.currentState) << "\n";
  return 0;
}

int Service(const std::vector<std::string>& arguments) {
  const std::string action = arguments.empty() ? "" : arguments[0];
  // For an empty list the offset is 0, which keeps begin() + 1 from going past end.
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  if (action == "install") return Install(rest);
  if (action == "remove") return Remove(rest);
  if (action == "show") return Show(rest);
  if (action == "start") return StartOrStop(rest, true);
  if (action == "stop") return StartOrStop(rest, false);
  return Usage("service takes install, show, remove, start or stop");
}

}  // namespace

std::vector<Command> ServiceCommands() {
  return {
      {"service",
       "install NAME WINPATH [--display TEXT] | show [NAME] | remove NAME | start NAME | "
       "stop NAME",
       "install a LocalSystem service that runs the program at WINPATH, show or remove it, or "
       "start or stop it through the Service Control Manager as this identity",
       Service},
  };
}
