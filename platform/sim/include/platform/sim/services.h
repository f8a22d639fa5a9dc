// The simulated machine's Service Control Manager: the services database as
// the "services" document, each service with its program, its account
// (LocalSystem; the only one the sim runs services as) and the status its
// program last reported. There is no manager process: the calls of the
// program that starts or controls a service do the manager's work, and a
// service program's dispatcher takes controls on a socket of the machine.
// A service whose process ends without reporting SERVICE_STOPPED reads as
// stopped with ERROR_PROCESS_ABORTED, as Windows reports a crashed service.
// Installing and removing is the installer's work, so it is here for
// norvane-sim and tests rather than behind the boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/state.h"

namespace platform::sim {

struct ServiceRecord {
  std::string name;
  std::string displayName;
  // The Windows path of the program (UTF-8), started without arguments.
  std::string imagePath;
  // SERVICE_STATUS as last reported.
  std::uint32_t state = 1;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  // The program's process while the service is not stopped.
  Owner process;
  // Whether that process's dispatcher has connected.
  bool dispatcher = false;
  bool operator==(const ServiceRecord&) const = default;
};

struct Services {
  static constexpr char kName[] = "services";
  static constexpr int kVersion = 1;
  std::vector<ServiceRecord> services;
  // One line per service:
  //   service name=NorvaneTunnel display=Norvane%20Tunnel
  //     image=C:\Program%20Files\Norvane\tunnel_service.exe state=running
  //     accepts=1 exit=0 specific=0 checkpoint=0 hint=0 process=1234/5678
  //     dispatcher=yes
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  bool SweepDeadOwners();
  // Ignoring letter case; null when there is none.
  ServiceRecord* Find(std::string_view name);
  bool operator==(const Services&) const = default;
};

// "stopped", "start-pending", ... for a SERVICE_STATUS state.
std::string_view ServiceStateName(std::uint32_t state);

// Adds the service to the database, stopped, to run the program at the
// Windows path; false (with a reason) when the name is taken or the machine
// cannot store it.
bool InstallService(const std::string& name, const std::string& displayName,
                    const std::string& imagePath, std::string* error);
// False when there is no such service, or it is not stopped.
bool RemoveService(const std::string& name, std::string* error);

}  // namespace platform::sim
