// norvane-sim's views and seeds of the machine's devices, network profiles,
// registry and the sim's libraries.
#pragma once

#include <string>
#include <vector>

// The usage lines of the device commands.
extern const char kDeviceUsage[];

bool IsDeviceCommand(const std::string& command);
// The exit code of norvane-sim.
int RunDeviceCommand(const std::string& command, const std::vector<std::string>& arguments);
