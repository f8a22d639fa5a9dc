// norvane-sim's commands: each family of commands lists its own, and the
// program dispatches on the name and prints one help line for each.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Command {
  std::string name;
  // The arguments as the help shows them ("add NAME [--dhcp]").
  std::string arguments;
  // One line.
  std::string help;
  // Gets the arguments after the name; returns the program's exit code.
  std::function<int(const std::vector<std::string>&)> run;
};

std::vector<Command> NetworkCommands();
std::vector<Command> DeviceCommands();
std::vector<Command> WfpCommands();
std::vector<Command> DnsCommands();
std::vector<Command> ProxyCommands();
std::vector<Command> ServiceCommands();
