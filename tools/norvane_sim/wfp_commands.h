// norvane-sim's view of the machine's filter engine, and the question it
// answers: would a DNS query (or another connection) be let through?
#pragma once

#include <string>
#include <vector>

// The usage lines of the wfp command.
extern const char kWfpUsage[];

// "wfp show" and "wfp ask ..."; the exit code of norvane-sim.
int RunWfpCommand(const std::vector<std::string>& arguments);
