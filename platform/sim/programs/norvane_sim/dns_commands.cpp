/*
 * Implements the dns command, which prints the DNS client state as text, and the resolve command,
 * which shows each step of resolving a name and then the addresses it got.
 */
#include <iostream>

#include "command.h"
#include "messages.h"
#include "platform/sim/dns_client.h"
#include "platform/sim/network.h"

namespace {

namespace sim = platform::sim;

int Dns(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return Usage("dns takes no arguments");
  std::cout << sim::DnsStateText();
  return 0;
}

int Resolve(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Usage("resolve needs a NAME");
  const sim::NameResolution resolution = sim::ResolveName(arguments[0]);
  // The steps print even when resolution fails, so the servers asked stay visible before the
  // failure.
  for (const std::string& step : resolution.steps) std::cout << step << "\n";
  // Resolving to no addresses is a failure; otherwise each address prints on its own line.
  if (resolution.addresses.empty()) return Failure(arguments[0] + " does not resolve");
  for (const sim::Ipv4Address address : resolution.addresses) {
    std::cout << sim::FormatIpv4(address) << "\n";
  }
  return 0;
}

}  // namespace

std::vector<Command> DnsCommands() {
  return {
      {"dns", "",
       "print each adapter's DNS servers in use with where they come from and its metric, in the "
       "order the DNS client asks them, and the DNS client's policy values",
       Dns},
      {"resolve", "NAME",
       "resolve NAME as the machine's DNS client does: each server asked, then the addresses",
       Resolve},
  };
}
