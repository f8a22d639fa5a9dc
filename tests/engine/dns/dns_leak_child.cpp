// A process of the simulated machine that runs DNS leak protection as a
// session's connect worker and stop do:
//   dns_leak_child apply TUNNEL [SERVER...]    applies, then ends without a
//                                              stop, as a process that dies
//                                              while its session runs
//   dns_leak_child session TUNNEL [SERVER...]  applies, then runs the stop's
//                                              DNS part and waits for its
//                                              restore thread
// SERVER... are the session's own DNS servers for the tunnel. Prints
// "applied" after the apply and "stopped" after the stop.
#include <iostream>
#include <string>
#include <vector>

#include "engine/vpn_service.h"
#include "platform/process.h"
#include "tests/engine/dns/session_dns.h"
#include "tests/engine/vpn_service_test_peer.h"

using namespace norvane;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode != "apply" && mode != "session") return 2;
  VpnService service;
  VpnServiceTestPeer::CustomDnsServers(service).assign(argv + 3, argv + argc);
  service.ApplyDnsLeakProtection(argv[2]);
  std::cout << "applied" << std::endl;
  if (mode == "apply") platform::ExitProcess(0);
  StopSessionDns(service);
  std::cout << "stopped" << std::endl;
  return 0;
}
