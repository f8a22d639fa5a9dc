// A process of the simulated machine that installs the DNS guard:
//   dns_guard_child LUID exit   installs for the tunnel LUID and ends, so the
//                               end-of-process removal runs
//   dns_guard_child LUID hold   installs and waits to be killed
// Ends with 1 when the install fails.
#include <chrono>
#include <string>
#include <thread>

#include "engine/dns/dns_guard.h"

using namespace norvane;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (!DnsGuard::Instance().Install(std::stoull(argv[1]))) return 1;
  if (std::string(argv[2]) == "hold") std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
