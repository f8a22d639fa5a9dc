// The simulated host's ipconfig.exe: the adapters' IPv4 configuration as
// ipconfig prints it in English, its "Default Gateway" lines included, and
// "/flushdns", which has no cache to empty on the sim (platform/sim/dns_client.h).
#include <cctype>
#include <iostream>
#include <string>

#include "platform/process.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"

namespace {

bool IsOption(const std::string& option, const std::string& name) {
  if (option.size() != name.size() + 1 || (option[0] != '/' && option[0] != '-')) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(option[i + 1])) != name[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace sim = platform::sim;
  const std::string option = argc > 1 ? argv[1] : "";
  if (argc == 2 && IsOption(option, "flushdns")) {
    std::cout << sim::WithCrLf(
                     "\nWindows IP Configuration\n\n"
                     "Successfully flushed the DNS Resolver Cache.\n")
              << std::flush;
    platform::ExitProcess(0);
  }
  if (argc > 2 || (!option.empty() && option != "/all" && option != "-all")) {
    std::cout << sim::WithCrLf(
        "\nError: unrecongnized or incomplete command line.\n\nUSAGE:\n    ipconfig [/all]\n");
    platform::ExitProcess(1);
  }
  sim::Network network = sim::Read<sim::Network>();
  std::cout << sim::WithCrLf(sim::IpconfigText(network)) << std::flush;
  platform::ExitProcess(0);
}
