// The simulated host's route.exe: ADD, DELETE and PRINT on the machine's
// IPv4 forwarding table, with route.exe's messages and exit codes. A route's
// interface is the one on whose subnet its gateway lies.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/process.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"

namespace {

namespace sim = platform::sim;

// Exit code of every failure below; only PRINT and a successful ADD or DELETE exit with 0.
constexpr std::uint32_t kFailed = 1;
// Metric of a route added without METRIC.
constexpr std::uint32_t kDefaultMetric = 1;

// Printed with exit code 1 when there is no command, the command is unknown, ADD or DELETE has no
// operands, or ADD has no gateway.
constexpr char kUsage[] =
    "\n"
    "Manipulates network routing tables.\n"
    "\n"
    "ROUTE [-f] [-p] [-4|-6] command [destination]\n"
    "                  [MASK netmask]  [gateway] [METRIC metric]  [IF interface]\n";

// Converts the text's line ends with sim::WithCrLf and flushes before ending the process, because
// nothing runs after ExitProcess. Since it never returns, callers need no else branch after a
// failure.
[[noreturn]] void Finish(const std::string& text, std::uint32_t exitCode) {
  std::cout << sim::WithCrLf(text) << std::flush;
  platform::ExitProcess(exitCode);
}

// The cast through unsigned char keeps bytes above 127 from reaching toupper as negative values,
// which toupper does not accept.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns the address, or ends the process naming what was being read. For example,
// AddressOrFail("10.0.0.x", "mask") prints "Route: bad mask 10.0.0.x" if ParseIpv4 rejects that
// text.
sim::Ipv4Address AddressOrFail(const std::string& text, const char* what) {
  const std::optional<sim::Ipv4Address> address = sim::ParseIpv4(text);
  if (!address) Finish(std::string("Route: bad ") + what + " " + text + "\n", kFailed);
  return *address;
}

// Operands of ADD or DELETE. An unset mask or gateway means "any" to DELETE, while ADD turns a
// missing mask into a host mask. An unset ifIndex makes ADD pick the interface from the gateway.
struct RouteArguments {
  sim::Ipv4Address destination = 0;
  std::optional<sim::Ipv4Address> mask;
  std::optional<sim::Ipv4Address> gateway;
  std::uint32_t metric = kDefaultMetric;
  std::optional<std::uint32_t> ifIndex;
};

// destination [MASK netmask] [gateway] [METRIC metric] [IF interface]
RouteArguments ParseRoute(const std::vector<std::string>& words) {
  // ADD or DELETE with no operands prints the usage text.
  if (words.empty()) Finish(kUsage, kFailed);
  RouteArguments route;
  route.destination = AddressOrFail(words[0], "destination address");
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string keyword = Upper(words[i]);
    const bool hasValue = i + 1 < words.size();
    if (keyword == "MASK" && hasValue) {
      route.mask = AddressOrFail(words[++i], "mask");
    } else if ((keyword == "METRIC" || keyword == "IF") && hasValue) {
      // The ++i consumes the value, so on failure words[i] is the bad value, not the keyword.
      const std::optional<std::uint32_t> number = sim::ParseDecimal(words[++i]);
      if (!number) Finish("Route: bad argument " + words[i] + "\n", kFailed);
      if (keyword == "METRIC") {
        route.metric = *number;
      } else {
        route.ifIndex = *number;
      }
    } else if (!route.gateway) {
      route.gateway = AddressOrFail(words[i], "gateway address");
    } else {
      Finish("Route: bad argument " + words[i] + "\n", kFailed);
    }
  }
  return route;
}

// Called after ParseRoute, so bad operands are reported even without elevation.
void RequireAdministrator() {
  if (!sim::HasAdminRights()) Finish("The requested operation requires elevation.\n", kFailed);
}

// Requires route.gateway to be set, which Add checks first. With IF, the adapter must exist, pass
// CarriesRoutes and hold an IPv4 address on the gateway's subnet; otherwise the result is nullptr.
sim::Adapter* InterfaceOf(sim::Network& network, const RouteArguments& route) {
  if (!route.ifIndex) return sim::InterfaceForGateway(network, *route.gateway);
  sim::Adapter* adapter = sim::FindAdapterByIndex(network, *route.ifIndex);
  if (adapter == nullptr || !sim::CarriesRoutes(*adapter)) return nullptr;
  const bool onLink = std::any_of(adapter->ipv4Addresses.begin(), adapter->ipv4Addresses.end(),
                                  [&](const sim::Ipv4Unicast& u) {
                                    const sim::Ipv4Address mask = sim::MaskOfPrefix(u.prefixLength);
                                    return (u.address & mask) == (*route.gateway & mask);
                                  });
  return onLink ? adapter : nullptr;
}

[[noreturn]] void Add(const RouteArguments& route) {
  if (!route.gateway) Finish(kUsage, kFailed);
  // Without MASK the route is a host route, 255.255.255.255.
  const sim::Ipv4Address mask = route.mask.value_or(0xFFFFFFFF);
  if ((route.destination & mask) != route.destination) {
    Finish(
        "The route addition failed: The specified mask parameter is invalid. "
        "(Destination & Mask) != Destination.\n",
        kFailed);
  }
  // Filled inside the transaction and read after it, to pick the message.
  std::string failure;
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    sim::Network& network = transaction.Get<sim::Network>();
    const sim::Adapter* adapter = InterfaceOf(network, route);
    if (adapter == nullptr) {
      failure =
          "Either the interface index is wrong or the gateway does not lie on the same network "
          "as the interface. Check the IP Address Table for the machine.";
      return kFailed;
    }
    const std::uint32_t added = sim::AddIpv4Route(
        network, sim::Ipv4Route{route.destination, mask, *route.gateway, adapter->ifIndex,
                                route.metric, sim::kProtocolNetmgmt});
    // Only an already-existing route gets its own message; any other nonzero code reads as an
    // incorrect parameter.
    if (added == platform::kErrorObjectAlreadyExists) failure = "The object already exists.";
    if (added != 0 && failure.empty()) failure = "The parameter is incorrect.";
    return added;
  });
  if (result != 0) {
    Finish("The route addition failed: " +
               (failure.empty() ? "The parameter is incorrect." : failure) + "\n",
           kFailed);
  }
  Finish(" OK!\n", 0);
}

// Removes every route to the destination, narrowed by a mask or gateway
// when they are given.
[[noreturn]] void Delete(const RouteArguments& route) {
  std::size_t removed = 0;
  sim::Transact([&](sim::Transaction& transaction) {
    std::vector<sim::Ipv4Route>& routes = transaction.Get<sim::Network>().ipv4Routes;
    // erase_if returns how many rows it removed. A missing mask or gateway matches every row.
    removed = std::erase_if(routes, [&](const sim::Ipv4Route& row) {
      return row.destination == route.destination && (!route.mask || row.mask == *route.mask) &&
             (!route.gateway || row.nextHop == *route.gateway);
    });
    return removed > 0 ? 0u : kFailed;
  });
  // Nothing matched, for example when a DELETE names a gateway that no route to that destination
  // has.
  if (removed == 0) Finish("The route deletion failed: Element not found.\n", kFailed);
  Finish(" OK!\n", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Drops leading -f, -p, -4 and -6 in either case without acting on them, so "route -P add …"
  // runs as "route add …".
  while (!words.empty() && words.front().size() == 2 && words.front()[0] == '-' &&
         std::string("fp46").find(static_cast<char>(std::tolower(words.front()[1]))) !=
             std::string::npos) {
    words.erase(words.begin());
  }
  if (words.empty()) Finish(kUsage, kFailed);
  const std::string command = Upper(words.front());
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // PRINT needs no elevation and ignores any operands.
  if (command == "PRINT") {
    sim::Network network = sim::Read<sim::Network>();
    Finish(sim::RoutePrintText(network), 0);
  }
  if (command == "ADD") {
    const RouteArguments route = ParseRoute(rest);
    // Elevation is checked only for ADD and DELETE, and only after their operands parse.
    RequireAdministrator();
    Add(route);
  }
  if (command == "DELETE") {
    const RouteArguments route = ParseRoute(rest);
    RequireAdministrator();
    Delete(route);
  }
  Finish(kUsage, kFailed);
}
