/*
 * Implements the commands that change or print the simulated machine's network: adapters, IPv4 and
 * IPv6 routes, host names, and read-only views of adapters, routes and firewall rules. Arguments
 * are parsed and checked first, so a malformed command exits with code 2 before any state is
 * touched. Changes then run inside one sim::Transact call through ChangeNetwork. Its callback
 * reports failure by returning false and filling in a message, which becomes the exit-1 text.
 * NetworkCommands ties each command name to its handler, and the views read a copy of the state
 * with sim::Read.
 */
#include "command.h"

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

#include "messages.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"
#include "platform/sim/state.h"

namespace {

namespace sim = platform::sim;

// A change of the machine's network; message says why it failed.
int ChangeNetwork(const std::function<bool(sim::Network&, std::string*)>& change) {
  // Filled in by the callback only when it refuses the change, and left empty when the failure
  // comes from elsewhere.
  std::string message;
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    // The callback's false becomes 1, so a refused change and a nonzero result from Transact
    // itself both reach the Failure branch; the message decides which text is shown.
    return change(transaction.Get<sim::Network>(), &message) ? 0u : 1u;
  });
  // An empty message covers failures that give no reason, such as RemoveAdapter or
  // SetAdapterConnected returning false, or Transact failing on its own.
  if (result != 0) return Failure(message.empty() ? "cannot store the machine's network" : message);
  return 0;
}

// "A.B.C.D/N".
std::optional<sim::Ipv4Unicast> ParsePrefix(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<sim::Ipv4Address> address = sim::ParseIpv4(text.substr(0, slash));
  const std::optional<std::uint32_t> length = sim::ParseDecimal(text.substr(slash + 1));
  if (!address || !length || *length > 32) return std::nullopt;
  return sim::Ipv4Unicast{*address, static_cast<std::uint8_t>(*length)};
}

// Holds what "adapter add" parses: the adapter itself, plus the settings that can only be applied
// once the adapter has an interface index.
struct AdapterOptions {
  sim::Adapter adapter;
  std::optional<sim::Ipv4Address> gateway;
  std::optional<std::uint32_t> metric;
};

// Maps the --type word to an interface type constant; any other word yields nullopt, and the
// option is then rejected.
std::optional<std::uint32_t> TypeOf(const std::string& name) {
  if (name == "ethernet") return sim::kEthernetType;
  if (name == "wifi") return sim::kWirelessType;
  if (name == "wintun") return sim::kWintunType;
  return std::nullopt;
}

// Reads the options of "adapter add"; an empty message means success.
std::string ReadAdapterOptions(const std::vector<std::string>& arguments, AdapterOptions* options) {
  // The NAME doubles as the description.
  sim::Adapter& adapter = options->adapter;
  adapter.friendlyName = arguments[0];
  adapter.description = arguments[0];
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // These three flags take no value, so they are handled before any value is consumed.
    if (option == "--dhcp" || option == "--disconnected" || option == "--disabled") {
      if (option == "--dhcp") adapter.dhcpEnabled = true;
      if (option == "--disconnected") adapter.connected = false;
      if (option == "--disabled") adapter.adminEnabled = false;
      continue;
    }
    // Every other option needs a following argument; for example, "eth0 --metric" ends here with
    // "--metric needs a value".
    if (i + 1 == arguments.size()) return option + " needs a value";
    // The value is consumed even for an unknown option, so "--foo 5" is reported as "bad option
    // --foo 5" and parsing stops there.
    const std::string& value = arguments[++i];
    // Parsed once up front because three of the options below take a plain IPv4 address.
    std::optional<sim::Ipv4Address> address = sim::ParseIpv4(value);
    if (option == "--type" && TypeOf(value)) {
      adapter.ifType = *TypeOf(value);
    } else if (option == "--address" && ParsePrefix(value)) {
      adapter.ipv4Addresses.push_back(*ParsePrefix(value));
    } else if (option == "--gateway" && address) {
      options->gateway = address;
    } else if (option == "--dns" && address) {
      adapter.ipv4DnsServers.push_back(*address);
    } else if (option == "--metric" && sim::ParseDecimal(value)) {
      options->metric = sim::ParseDecimal(value);
    } else if (option == "--speed" && sim::ParseDecimal(value)) {
      adapter.linkSpeed = *sim::ParseDecimal(value);
    } else {
      return "bad option " + option + " " + value;
    }
  }
  // On DHCP the servers are the lease's, which netsh's "set dns ... dhcp"
  // goes back to.
  if (adapter.dhcpEnabled) std::swap(adapter.ipv4DnsServers, adapter.dhcpIpv4DnsServers);
  return {};
}

int AddAdapter(const std::vector<std::string>& arguments) {
  // The first argument is the name, so an empty list cannot name an adapter.
  if (arguments.empty()) return Usage("adapter add needs a NAME");
  AdapterOptions options;
  const std::string problem = ReadAdapterOptions(arguments, &options);
  if (!problem.empty()) return Usage(problem);
  return ChangeNetwork([&](sim::Network& network, std::string* message) {
    // Names must be unique, since remove, up, down and route6 all find adapters by name.
    if (sim::FindAdapterByName(network, options.adapter.friendlyName) != nullptr) {
      *message = "an adapter is named " + options.adapter.friendlyName + " already";
      return false;
    }
    // The index comes from sim::AddAdapter, so the metric and the default route can only be added
    // after this call.
    const std::uint32_t ifIndex = sim::AddAdapter(network, options.adapter);
    // The optional is passed through as is; this call happens only when a metric was given.
    if (options.metric) sim::SetInterfaceMetric(network, ifIndex, options.metric);
    if (options.gateway) {
      // A gateway becomes a default route: destination 0 with mask 0 on the new interface, metric
      // 0, marked as a network-management route.
      network.ipv4Routes.push_back(
          sim::Ipv4Route{0, 0, *options.gateway, ifIndex, 0, sim::kProtocolNetmgmt});
    }
    // Prints the assigned interface index, which "wfp ask" accepts in place of the name.
    std::cout << options.adapter.friendlyName << ": interface " << ifIndex << "\n";
    return true;
  });
}

int ChangeAdapter(const std::string& action, const std::string& name) {
  return ChangeNetwork([&](sim::Network& network, std::string* message) {
    const sim::Adapter* adapter = sim::FindAdapterByName(network, name);
    if (adapter == nullptr) {
      *message = "no adapter is named " + name;
      return false;
    }
    // The adapter is looked up by name but acted on by its LUID; both remove and the media change
    // return false, with no message, when they fail.
    if (action == "remove") return sim::RemoveAdapter(network, adapter->luid);
    // Any action other than remove is up or down here: "up" connects the media and "down"
    // disconnects it.
    return sim::SetAdapterConnected(network, adapter->luid, action == "up");
  });
}

int Adapter(const std::vector<std::string>& arguments) {
  const std::string action = arguments.empty() ? "" : arguments[0];
  // Everything after "add" goes to AddAdapter, so "adapter add" on its own gets that function's
  // usage message.
  if (action == "add") return AddAdapter({arguments.begin() + 1, arguments.end()});
  // remove, up and down each take exactly one NAME; extra arguments fall through to the general
  // usage message.
  if ((action == "remove" || action == "up" || action == "down") && arguments.size() == 2) {
    return ChangeAdapter(action, arguments[1]);
  }
  return Usage("adapter takes add, remove, up or down with a NAME");
}

std::optional<std::uint32_t> MetricOption(const std::vector<std::string>& arguments, std::size_t at,
                                          std::uint32_t fallback) {
  if (arguments.size() == at) return fallback;
  if (arguments.size() != at + 2 || arguments[at] != "--metric") return std::nullopt;
  return sim::ParseDecimal(arguments[at + 1]);
}

int Route(const std::vector<std::string>& arguments) {
  // Arguments after GATEWAY are checked by MetricOption, not here.
  if (arguments.size() < 3 || arguments[0] != "add") {
    return Usage("route takes add DEST/N GATEWAY [--metric N]");
  }
  const std::optional<sim::Ipv4Unicast> destination = ParsePrefix(arguments[1]);
  const std::optional<sim::Ipv4Address> gateway = sim::ParseIpv4(arguments[2]);
  // IPv4 routes default to metric 0.
  const std::optional<std::uint32_t> metric = MetricOption(arguments, 3, 0);
  if (!destination || !gateway || !metric) return Usage("bad route " + arguments[1]);
  return ChangeNetwork([&](sim::Network& network, std::string* message) {
    // The interface is derived from the gateway rather than named: it is the adapter whose subnet
    // holds the gateway. A gateway outside every subnet therefore fails inside the transaction,
    // with exit code 1.
    const sim::Adapter* adapter = sim::InterfaceForGateway(network, *gateway);
    if (adapter == nullptr) {
      *message = "no interface's subnet holds " + arguments[2];
      return false;
    }
    // The prefix length is turned into a netmask by MaskOfPrefix; the destination address is
    // stored as given.
    const sim::Ipv4Route route{destination->address,
                               sim::MaskOfPrefix(destination->prefixLength),
                               *gateway,
                               adapter->ifIndex,
                               *metric,
                               sim::kProtocolNetmgmt};
    // AddIpv4Route reports failure as a nonzero code, which is shown in the message.
    const std::uint32_t error = sim::AddIpv4Route(network, route);
    if (error != 0) *message = "the route cannot be added (error " + std::to_string(error) + ")";
    return error == 0;
  });
}

int Route6(const std::vector<std::string>& arguments) {
  if (arguments.size() < 4 || arguments[0] != "add") {
    return Usage("route6 takes add PREFIX/N NEXTHOP ADAPTER [--metric N]");
  }
  // Without a slash, substr(0, npos) takes the whole text and the length below stays nullopt, so
  // the route is rejected.
  const std::size_t slash = arguments[1].find('/');
  const std::optional<sim::Ipv6Address> prefix = sim::ParseIpv6(arguments[1].substr(0, slash));
  const std::optional<std::uint32_t> length =
      slash == std::string::npos ? std::nullopt : sim::ParseDecimal(arguments[1].substr(slash + 1));
  const std::optional<sim::Ipv6Address> nextHop = sim::ParseIpv6(arguments[2]);
  // IPv6 routes default to metric 256, unlike IPv4's 0.
  const std::optional<std::uint32_t> metric = MetricOption(arguments, 4, 256);
  // The length is checked against 128, the number of bits in an IPv6 address.
  if (!prefix || !length || *length > 128 || !nextHop || !metric) {
    return Usage("bad route " + arguments[1]);
  }
  return ChangeNetwork([&](sim::Network& network, std::string* message) {
    // Unlike route, route6 names its adapter explicitly instead of deriving it from the next hop.
    const sim::Adapter* adapter = sim::FindAdapterByName(network, arguments[3]);
    if (adapter == nullptr) {
      *message = "no adapter is named " + arguments[3];
      return false;
    }
    // The route is appended straight to the table; the adapter contributes only its interface
    // index.
    network.ipv6Routes.push_back(sim::Ipv6Route{*prefix, static_cast<std::uint8_t>(*length),
                                                *nextHop, adapter->ifIndex, *metric});
    return true;
  });
}

int Name(const std::vector<std::string>& arguments) {
  // HOST is required; the addresses and servers after it are optional.
  if (arguments.size() < 2 || arguments[0] != "set")
    return Usage("name takes set HOST [A.B.C.D]... [--server S]...");
  std::vector<sim::Ipv4Address> addresses;
  std::vector<sim::IpAddress> servers;
  // Arguments after HOST are addresses unless they follow --server. A trailing "--server" with no
  // value is read as an address and rejected as "not an IPv4 address: --server".
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    if (arguments[i] == "--server" && i + 1 < arguments.size()) {
      // A server may be IPv4 or IPv6, while the host's own addresses must be IPv4.
      const std::optional<sim::IpAddress> server = sim::ParseIp(arguments[++i]);
      if (!server) return Usage("not an IP address: " + arguments[i]);
      servers.push_back(*server);
      continue;
    }
    const std::optional<sim::Ipv4Address> address = sim::ParseIpv4(arguments[i]);
    if (!address) return Usage("not an IPv4 address: " + arguments[i]);
    addresses.push_back(*address);
  }
  // The callback always returns 0, so a nonzero result can only come from Transact itself. Empty
  // lists are stored as given.
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    sim::SetHostAddresses(transaction.Get<sim::NameTable>(), arguments[1], addresses, servers);
    return 0u;
  });
  return result == 0 ? 0 : Failure("cannot store the machine's names");
}

// Called only with view names: "firewall" reads the firewall rules, "adapters" the adapter list,
// and any other name prints the route tables.
int Show(const std::string& command) {
  if (command == "firewall") {
    for (const sim::FirewallRule& rule : sim::Read<sim::FirewallRules>().rules) {
      std::cout << sim::FirewallRuleText(rule);
    }
    return 0;
  }
  sim::Network network = sim::Read<sim::Network>();
  std::cout << (command == "adapters" ? sim::AdapterListText(network)
                                      : sim::RoutePrintText(network));
  return 0;
}

}  // namespace

std::vector<Command> NetworkCommands() {
  // Builds a handler for a view that takes no arguments; name points at a string literal, so
  // capturing the pointer stays valid.
  const auto view = [](const char* name) {
    return [name](const std::vector<std::string>& arguments) {
      if (!arguments.empty()) return Usage(std::string(name) + " takes no arguments");
      return Show(name);
    };
  };
  return {
      {"adapters", "", "print the network adapters with their state, metric and addresses",
       view("adapters")},
      {"routes", "", "print the forwarding tables, as route PRINT does", view("routes")},
      {"firewall", "", "print the Windows Firewall rules", view("firewall")},
      {"adapter",
       "add NAME [--type ethernet|wifi|wintun] [--address A.B.C.D/N]... [--gateway G] "
       "[--dns D]... [--metric N] [--speed BITS] [--dhcp] [--disconnected] [--disabled] | "
       "remove|up|down NAME",
       "add an adapter (a gateway brings its default route; with --dhcp the DNS servers are "
       "its lease's), remove one with its routes, or plug its media in or out",
       Adapter},
      {"route", "add DEST/N GATEWAY [--metric N]",
       "add an IPv4 route through the interface on whose subnet the gateway lies", Route},
      {"route6", "add PREFIX/N NEXTHOP ADAPTER [--metric N]",
       "add an IPv6 route (::/0 for a default route)", Route6},
      {"name", "set HOST [A.B.C.D]... [--server S]...",
       "what HOST resolves to (no address: nothing) and the DNS servers that know it (none "
       "given: every server)",
       Name},
  };
}
