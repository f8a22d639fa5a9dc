// How controls reach a service program on the simulated host: its
// dispatcher listens at a socket of the machine named by the service and its
// process, and a control is four bytes answered by one once the handler has
// returned. A process that has reported SERVICE_STOPPED and not yet ended
// keeps its socket, as it may, without standing in the way of the service's
// next process. Not part of any interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/sim/state.h"

namespace platform::sim::detail {

// Set in a service program's environment by the manager that started it:
// the service's name.
// (Not one of the sim's own NORVANE_SIM_ variables, which a child gets from its
// parent whatever block it is given.)
inline constexpr char kServiceVariable[] = "NORVANE_STARTED_SERVICE";

std::string ServiceChannelName(const std::string& service, const Owner& process);

// Sends the control and waits for the handler to have run; false when no
// dispatcher takes it in time.
bool SendServiceControl(const std::string& service, const Owner& process, std::uint32_t control,
                        std::chrono::milliseconds timeout);

}  // namespace platform::sim::detail
