// The simulated host's ipconfig.exe: the adapters' IPv4 configuration as
// ipconfig prints it in English, its "Default Gateway" lines included.
#include <iostream>
#include <string>

#include "platform/process.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"

int main(int argc, char** argv) {
  namespace sim = platform::sim;
  const std::string option = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!option.empty() && option != "/all" && option != "-all")) {
    std::cout << sim::WithCrLf(
        "\nError: unrecongnized or incomplete command line.\n\nUSAGE:\n    ipconfig [/all]\n");
    platform::ExitProcess(1);
  }
  sim::Network network = sim::Read<sim::Network>();
  std::cout << sim::WithCrLf(sim::IpconfigText(network)) << std::flush;
  platform::ExitProcess(0);
}
