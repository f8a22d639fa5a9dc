// How controls reach a service program on the simulated host: its
// dispatcher listens at a socket of the machine named by the service, and a
// control is four bytes answered by one once the handler has returned. Not
// part of any interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::sim::detail {

// Set in a service program's environment by the manager that started it:
// the service's name.
// (Not one of the sim's own NORVANE_SIM_ variables, which a child gets from its
// parent whatever block it is given.)
inline constexpr char kServiceVariable[] = "NORVANE_STARTED_SERVICE";

std::string ServiceChannelName(const std::string& service);

// Sends the control and waits for the handler to have run; false when no
// dispatcher takes it in time.
bool SendServiceControl(const std::string& service, std::uint32_t control,
                        std::chrono::milliseconds timeout);

}  // namespace platform::sim::detail
