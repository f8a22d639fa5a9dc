// norvane-sim's views and seeds of the machine's network.
#pragma once

#include <string>
#include <vector>

// The usage lines of the network commands.
extern const char kNetworkUsage[];

bool IsNetworkCommand(const std::string& command);
// The exit code of norvane-sim.
int RunNetworkCommand(const std::string& command, const std::vector<std::string>& arguments);
