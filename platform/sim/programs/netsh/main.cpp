// The simulated host's netsh.exe: the "interface" and "advfirewall firewall"
// commands the engine sends, applied to the machine's network with netsh's
// messages and exit codes.
//
// A command is one of the forms below: its context and verb words, then its
// parameters, each either "tag=value" (a tag may be shortened while it stays
// unique, "addr" for "address") or a bare value that fills the next tag in
// the form's order. Adding a command is adding a form. Like netsh, it reads
// its command line in UTF-16, so adapter names arrive as they were given
// whatever the ANSI code page can carry.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/process.h"
#include "platform/sim/command_line.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"
#include "platform/sim/text.h"

namespace {

namespace sim = platform::sim;

// The exit code of every failed command; a command that succeeds exits with 0.
constexpr std::uint32_t kFailed = 1;
// Route metric of "add route" without metric=.
constexpr std::uint32_t kDefaultRouteMetric = 256;

// The shared failure texts: kSyntaxError when parameters do not parse or do not fit the form,
// kNoSuchInterface when an interface name or index matches no adapter, and kNoMatchingRule when no
// firewall rule has the name given.
constexpr char kSyntaxError[] =
    "The syntax supplied for this command is not valid. Check help for the correct syntax.\n";
constexpr char kNoSuchInterface[] =
    "The filename, directory name, or volume label syntax is incorrect.\n";
constexpr char kNoMatchingRule[] = "No rules match the specified criteria.\n";

// Lowers each byte on its own, so words, tags and choices are compared without regard to case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What a command prints and the exit code it ends with.
struct Outcome {
  // main turns the text's line ends into CRLF before printing it.
  std::string text;
  // Besides being the process exit code, a nonzero value tells ChangeNetwork and ChangeFirewall
  // that the change failed.
  std::uint32_t exitCode = 0;
};

Outcome Failure(std::string text) {
  return Outcome{std::move(text), kFailed};
}

using Parameters = std::map<std::string, std::string>;

// A command shape: words must match the start of the command line, tags lists every parameter the
// form accepts, and run receives parameters keyed by full tag names.
struct Form {
  std::vector<std::string> words;
  // Parameter tags in positional order.
  std::vector<std::string> tags;
  // Tags that must be present once parameters are read; a missing one is a syntax error.
  std::vector<std::string> required;
  // Forms that change the machine need admin rights; among the forms listed here, only "show rule"
  // sets this to false.
  bool changesMachine = true;
  Outcome (*run)(const Parameters&);
};

// "ip" and "ipv4" name one context; "dns" and "dnsserver" stand for
// "dnsservers".
bool WordMatches(const std::string& word, const std::string& expected) {
  // The word from the command line is lowered, but expected is compared as written, so every
  // form's words must be lower case.
  const std::string lower = Lower(word);
  if (expected == "dnsservers") return lower == "dns" || lower == "dnsserver" || lower == expected;
  return lower == expected || (expected == "ipv4" && lower == "ip");
}

// The tag a written tag stands for: itself, or the one tag it starts.
std::optional<std::string> ResolveTag(const Form& form, const std::string& written) {
  // An exact match wins even when it also starts a longer tag. Otherwise the written tag must
  // start exactly one tag: with SetInterface's tags, "met" gives "metric", but with SetAddress's
  // tags, "s" starts "source", "subinterface" and "store" and is refused. An empty tag starts
  // every tag and so is refused by every form here.
  const std::string tag = Lower(written);
  std::optional<std::string> found;
  for (const std::string& candidate : form.tags) {
    if (candidate == tag) return candidate;
    if (candidate.compare(0, tag.size(), tag) == 0) {
      if (found) return std::nullopt;
      found = candidate;
    }
  }
  return found;
}

std::optional<Parameters> ReadParameters(const Form& form, const std::vector<std::string>& words) {
  Parameters parameters;
  std::size_t nextPositional = 0;
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    std::optional<std::string> tag;
    std::string value = word;
    if (equals != std::string::npos) {
      tag = ResolveTag(form, word.substr(0, equals));
      value = word.substr(equals + 1);
    } else {
      // A bare value skips tags already given as tag=value, so it always lands in the next unused
      // tag.
      while (nextPositional < form.tags.size() && parameters.count(form.tags[nextPositional])) {
        ++nextPositional;
      }
      if (nextPositional < form.tags.size()) tag = form.tags[nextPositional];
    }
    // An unknown or ambiguous tag, a tag given twice, or a bare value after every tag is filled
    // refuses the whole command.
    if (!tag || parameters.count(*tag)) return std::nullopt;
    parameters[*tag] = value;
  }
  for (const std::string& tag : form.required) {
    if (!parameters.count(tag)) return std::nullopt;
  }
  return parameters;
}

// Returns a pointer into parameters, or null, so optional tags can be tested and read in one step.
const std::string* Find(const Parameters& parameters, const std::string& tag) {
  const auto found = parameters.find(tag);
  return found == parameters.end() ? nullptr : &found->second;
}

// An interface by its name or its index, as netsh accepts either.
sim::Adapter* FindInterface(sim::Network& network, const std::string& name) {
  // A decimal name is tried first as an ifIndex. If no adapter has that index it is tried as a
  // name, so an adapter named "12" is still found when no adapter has index 12.
  if (const std::optional<std::uint32_t> index = sim::ParseDecimal(name)) {
    if (sim::Adapter* adapter = sim::FindAdapterByIndex(network, *index)) return adapter;
  }
  return sim::FindAdapterByName(network, name);
}

// Runs change on the machine's network; a change that fails leaves it as it
// was.
Outcome ChangeNetwork(const std::function<Outcome(sim::Network&)>& change) {
  Outcome outcome;
  sim::Transact([&](sim::Transaction& transaction) {
    // The outcome is copied out of the lambda for the caller, and its exitCode is also returned to
    // Transact as the transaction's result.
    outcome = change(transaction.Get<sim::Network>());
    return outcome.exitCode;
  });
  return outcome;
}

std::optional<sim::Ipv4Unicast> ReadAddress(const Parameters& parameters) {
  const std::string* address = Find(parameters, "address");
  if (address == nullptr) return std::nullopt;
  const std::size_t slash = address->find('/');
  const std::optional<sim::Ipv4Address> parsed = sim::ParseIpv4(address->substr(0, slash));
  if (!parsed) return std::nullopt;
  std::optional<int> prefix;
  if (slash != std::string::npos) {
    const std::optional<std::uint32_t> length = sim::ParseDecimal(address->substr(slash + 1));
    if (length && *length <= 32) prefix = static_cast<int>(*length);
  } else if (const std::string* mask = Find(parameters, "mask")) {
    if (const std::optional<sim::Ipv4Address> bits = sim::ParseIpv4(*mask)) {
      prefix = sim::PrefixOfMask(*bits);
    }
  }
  if (!prefix) return std::nullopt;
  return sim::Ipv4Unicast{*parsed, static_cast<std::uint8_t>(*prefix)};
}

// A default route is one whose destination and mask are both 0.
void RemoveDefaultRoutes(sim::Network& network, std::uint32_t ifIndex) {
  std::erase_if(network.ipv4Routes, [&](const sim::Ipv4Route& route) {
    return route.ifIndex == ifIndex && route.destination == 0 && route.mask == 0;
  });
}

// interface ipv4 set address name=... source=static address=... mask=...
// gateway=...|none: the interface's IPv4 configuration becomes that one
// static address.
Outcome SetAddress(const Parameters& parameters) {
  const std::string* source = Find(parameters, "source");
  // source is optional, but only "static" is accepted. address is not a required tag of the form,
  // yet without it ReadAddress fails and the command is a syntax error.
  if (source != nullptr && Lower(*source) != "static") return Failure(kSyntaxError);
  const std::optional<sim::Ipv4Unicast> unicast = ReadAddress(parameters);
  if (!unicast) return Failure(kSyntaxError);
  const std::string* gateway = Find(parameters, "gateway");
  std::optional<sim::Ipv4Address> gatewayAddress;
  // "none" in any case means no gateway; any other value must parse as IPv4.
  if (gateway != nullptr && Lower(*gateway) != "none") {
    gatewayAddress = sim::ParseIpv4(*gateway);
    if (!gatewayAddress) return Failure(kSyntaxError);
  }
  return ChangeNetwork([&](sim::Network& network) {
    // The adapter is looked up inside the transaction, so it belongs to the same network the
    // change is made to.
    sim::Adapter* adapter = FindInterface(network, parameters.at("name"));
    if (adapter == nullptr) return Failure(kNoSuchInterface);
    const std::uint32_t ifIndex = adapter->ifIndex;
    adapter->dhcpEnabled = false;
    // Loops over a copy of the address list, because RemoveIpv4Address is given the whole network
    // and the list being read may be the one it changes.
    for (const sim::Ipv4Unicast& old : std::vector<sim::Ipv4Unicast>(adapter->ipv4Addresses)) {
      sim::RemoveIpv4Address(network, ifIndex, old.address);
    }
    sim::AddIpv4Address(network, ifIndex, *unicast);
    // gateway=none removes the default routes and adds none, while leaving out gateway= keeps the
    // default routes that exist.
    if (gateway != nullptr) RemoveDefaultRoutes(network, ifIndex);
    if (gatewayAddress) {
      network.ipv4Routes.push_back(
          sim::Ipv4Route{0, 0, *gatewayAddress, ifIndex, 0, sim::kProtocolNetmgmt});
    }
    return Outcome{};
  });
}

// interface ipv4 set interface interface=... metric=N
Outcome SetInterface(const Parameters& parameters) {
  // Without metric=, nothing changes but the adapter is still looked up and "Ok." is printed. The
  // form's other tags are accepted and ignored.
  const std::string* metricText = Find(parameters, "metric");
  std::optional<std::uint32_t> metric;
  if (metricText != nullptr) {
    metric = sim::ParseDecimal(*metricText);
    if (!metric) return Failure(kSyntaxError);
  }
  return ChangeNetwork([&](sim::Network& network) {
    sim::Adapter* adapter = FindInterface(network, parameters.at("interface"));
    if (adapter == nullptr) return Failure(kNoSuchInterface);
    if (metric) sim::SetInterfaceMetric(network, adapter->ifIndex, *metric);
    return Outcome{"Ok.\n\n", 0};
  });
}

// interface ipv4 add route prefix=D/N interface=... [nexthop=G] [metric=M]
Outcome AddRoute(const Parameters& parameters) {
  const std::string& prefix = parameters.at("prefix");
  const std::size_t slash = prefix.find('/');
  const std::optional<sim::Ipv4Address> destination = sim::ParseIpv4(prefix.substr(0, slash));
  const std::optional<std::uint32_t> length =
      slash == std::string::npos ? std::nullopt : sim::ParseDecimal(prefix.substr(slash + 1));
  // The next hop starts at 0, meaning none given, so only a nexthop= that fails to parse becomes
  // empty and is refused; metric follows the same pattern with 256.
  std::optional<sim::Ipv4Address> nextHop = 0;
  if (const std::string* text = Find(parameters, "nexthop")) nextHop = sim::ParseIpv4(*text);
  std::optional<std::uint32_t> metric = kDefaultRouteMetric;
  if (const std::string* text = Find(parameters, "metric")) metric = sim::ParseDecimal(*text);
  if (!destination || !length || *length > 32 || !nextHop || !metric) {
    return Failure(kSyntaxError);
  }
  return ChangeNetwork([&](sim::Network& network) {
    const sim::Adapter* adapter = FindInterface(network, parameters.at("interface"));
    if (adapter == nullptr) return Failure(kNoSuchInterface);
    const std::uint32_t added = sim::AddIpv4Route(
        network, sim::Ipv4Route{*destination, sim::MaskOfPrefix(static_cast<int>(*length)),
                                *nextHop, adapter->ifIndex, *metric, sim::kProtocolNetmgmt});
    // AddIpv4Route returns an error code, where 0 means the route was added.
    if (added == platform::kErrorObjectAlreadyExists)
      return Failure("The object already exists.\n\n");
    if (added != 0) return Failure("The parameter is incorrect.\n\n");
    return Outcome{"Ok.\n\n", 0};
  });
}

// interface set interface name=... admin=ENABLED|DISABLED
Outcome SetInterfaceAdmin(const Parameters& parameters) {
  // admin= is optional; without it, only the interface name is checked.
  const std::string* admin = Find(parameters, "admin");
  std::optional<bool> enable;
  if (admin != nullptr) {
    const std::string state = Lower(*admin);
    if (state != "enabled" && state != "disabled") return Failure(kSyntaxError);
    enable = state == "enabled";
  }
  return ChangeNetwork([&](sim::Network& network) {
    // Looked up by name only, unlike the other interface commands that also take an index, and
    // with a message of its own.
    sim::Adapter* adapter = sim::FindAdapterByName(network, parameters.at("name"));
    if (adapter == nullptr) {
      return Failure("An interface with this name is not registered with the router.\n");
    }
    if (enable) adapter->adminEnabled = *enable;
    return Outcome{};
  });
}

// The DNS servers of one family configured by hand on the adapter.
std::vector<sim::IpAddress> StaticDnsServers(const sim::Adapter& adapter, bool ipv6) {
  std::vector<sim::IpAddress> servers;
  if (ipv6) {
    servers.assign(adapter.ipv6DnsServers.begin(), adapter.ipv6DnsServers.end());
  } else {
    servers.assign(adapter.ipv4DnsServers.begin(), adapter.ipv4DnsServers.end());
  }
  return servers;
}

// std::get expects every server to belong to the family given. ChangeDnsServers only writes back
// lists that came from StaticDnsServers or ReadServer for that same family.
void SetStaticDnsServers(sim::Adapter& adapter, bool ipv6,
                         const std::vector<sim::IpAddress>& servers) {
  if (ipv6) {
    adapter.ipv6DnsServers.clear();
    for (const sim::IpAddress& server : servers) {
      adapter.ipv6DnsServers.push_back(std::get<sim::Ipv6Address>(server));
    }
  } else {
    adapter.ipv4DnsServers.clear();
    for (const sim::IpAddress& server : servers) {
      adapter.ipv4DnsServers.push_back(std::get<sim::Ipv4Address>(server));
    }
  }
}

std::optional<sim::IpAddress> ReadServer(const std::string& text, bool ipv6) {
  const std::optional<sim::IpAddress> server = sim::ParseIp(text);
  // An address of the other family is refused the same way as one that does not parse.
  if (!server || std::holds_alternative<sim::Ipv6Address>(*server) != ipv6) return std::nullopt;
  return server;
}

// Whether the optional register= and validate= hold one of their words;
// validation of the servers themselves is not simulated.
bool KnownDnsOptions(const Parameters& parameters) {
  const std::string* registration = Find(parameters, "register");
  const std::string* validate = Find(parameters, "validate");
  // The words are matched without regard to case, and a value outside the list makes the whole
  // command a syntax error.
  const auto oneOf = [](const std::string& value, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return Lower(value) == word; });
  };
  return (registration == nullptr || oneOf(*registration, {"none", "primary", "both"})) &&
         (validate == nullptr || oneOf(*validate, {"yes", "no"}));
}

// Changes the hand-configured DNS servers of the named interface.
Outcome ChangeDnsServers(const Parameters& parameters, bool ipv6,
                         const std::function<Outcome(std::vector<sim::IpAddress>&)>& change) {
  // The list is written back even when change failed; a failing exitCode is then returned to
  // Transact as the transaction's result.
  return ChangeNetwork([&](sim::Network& network) {
    sim::Adapter* adapter = FindInterface(network, parameters.at("name"));
    if (adapter == nullptr) return Failure(kNoSuchInterface);
    std::vector<sim::IpAddress> servers = StaticDnsServers(*adapter, ipv6);
    const Outcome outcome = change(servers);
    SetStaticDnsServers(*adapter, ipv6, servers);
    return outcome;
  });
}

// interface ipv4|ipv6 set dnsservers name=... source=dhcp|static
// [address=A] [register=...] [validate=...]: static makes A the one server
// configured by hand; dhcp leaves none, so the adapter uses those of its
// lease (IPv4) or those the network announces (IPv6).
Outcome SetDnsServers(const Parameters& parameters, bool ipv6) {
  // source is required. static with address= gives that one server; dhcp without address= gives an
  // empty list; static without an address, dhcp with one, or any other source is a syntax error.
  const std::string source = Lower(parameters.at("source"));
  const std::string* address = Find(parameters, "address");
  std::vector<sim::IpAddress> configured;
  if (source == "static" && address != nullptr) {
    const std::optional<sim::IpAddress> server = ReadServer(*address, ipv6);
    if (!server) return Failure(kSyntaxError);
    configured.push_back(*server);
  } else if (source != "dhcp" || address != nullptr) {
    return Failure(kSyntaxError);
  }
  // The register= and validate= words are checked only after source and address pass.
  if (!KnownDnsOptions(parameters)) return Failure(kSyntaxError);
  return ChangeDnsServers(parameters, ipv6, [&](std::vector<sim::IpAddress>& servers) {
    servers = configured;
    return Outcome{};
  });
}

// interface ipv4|ipv6 add dnsservers name=... address=A [index=N]
// [validate=...]: A goes to place N (1 first) of the servers configured by
// hand, or after the last.
Outcome AddDnsServer(const Parameters& parameters, bool ipv6) {
  const std::optional<sim::IpAddress> server = ReadServer(parameters.at("address"), ipv6);
  // With no index=, the server goes after the last one. For example, with servers [A, B], index=1
  // puts it first, while index=5 gives min(4, 2) = 2, the end. index=0 is refused.
  std::optional<std::uint32_t> index = std::numeric_limits<std::uint32_t>::max();
  if (const std::string* text = Find(parameters, "index")) index = sim::ParseDecimal(*text);
  if (!server || !index || *index == 0 || !KnownDnsOptions(parameters)) {
    return Failure(kSyntaxError);
  }
  return ChangeDnsServers(parameters, ipv6, [&](std::vector<sim::IpAddress>& servers) {
    // A server already in the list is refused, and the list is left as it was.
    if (std::find(servers.begin(), servers.end(), *server) != servers.end()) {
      return Failure("The object already exists.\n\n");
    }
    const std::size_t at = std::min<std::size_t>(*index - 1, servers.size());
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), *server);
    return Outcome{};
  });
}

// interface ipv4|ipv6 delete dnsservers name=... address=A|all
// [validate=...]: removes servers configured by hand.
Outcome DeleteDnsServers(const Parameters& parameters, bool ipv6) {
  // "all" is recognised in any case.
  const std::string& address = parameters.at("address");
  const bool all = Lower(address) == "all";
  const std::optional<sim::IpAddress> server = all ? std::nullopt : ReadServer(address, ipv6);
  if ((!all && !server) || !KnownDnsOptions(parameters)) return Failure(kSyntaxError);
  return ChangeDnsServers(parameters, ipv6, [&](std::vector<sim::IpAddress>& servers) {
    if (all) {
      servers.clear();
    } else if (std::erase(servers, *server) == 0) {
      return Failure("Element not found.\n\n");
    }
    return Outcome{};
  });
}

// These wrappers fix the family at compile time, so the two-argument functions fit Form::run's
// plain function-pointer type.
template <bool kIpv6>
Outcome SetDns(const Parameters& parameters) {
  return SetDnsServers(parameters, kIpv6);
}

template <bool kIpv6>
Outcome AddDns(const Parameters& parameters) {
  return AddDnsServer(parameters, kIpv6);
}

template <bool kIpv6>
Outcome DeleteDns(const Parameters& parameters) {
  return DeleteDnsServers(parameters, kIpv6);
}

// "in"/"IN" as netsh shows it: "In".
std::optional<std::string> Choice(const std::string& value,
                                  const std::vector<std::string>& choices) {
  // Returns the spelling from choices, not the one the user wrote, so stored rules keep one form.
  for (const std::string& choice : choices) {
    if (Lower(value) == Lower(choice)) return choice;
  }
  return std::nullopt;
}

// "private,domain" as netsh shows it: "Domain,Private".
std::optional<std::string> Profiles(const std::string& value) {
  // The output order is always Domain, Private, Public, whatever order the input has, and repeated
  // items collapse. For example, "public,private" gives "Private,Public", "any" selects all three,
  // and an empty item, as in "private,", is refused.
  bool chosen[3] = {};
  const char* const names[3] = {"Domain", "Private", "Public"};
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string item = Lower(value.substr(start, comma - start));
    bool known = item == "any";
    for (int i = 0; i < 3; ++i) {
      // known becomes true when the item matches any profile, so an unknown word is caught after
      // the loop.
      if (item == "any" || item == Lower(names[i])) chosen[i] = known = true;
    }
    if (!known) return std::nullopt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string profiles;
  for (int i = 0; i < 3; ++i) {
    if (chosen[i]) profiles += (profiles.empty() ? "" : ",") + std::string(names[i]);
  }
  return profiles;
}

// name, dir and action are required by the form, so at() finds them. Fields whose tags are absent
// keep FirewallRule's defaults.
std::optional<sim::FirewallRule> ReadRule(const Parameters& parameters) {
  sim::FirewallRule rule;
  rule.name = parameters.at("name");
  const std::optional<std::string> direction = Choice(parameters.at("dir"), {"In", "Out"});
  const std::optional<std::string> action =
      Choice(parameters.at("action"), {"Allow", "Block", "Bypass"});
  if (!direction || !action) return std::nullopt;
  rule.direction = *direction;
  rule.action = *action;
  if (const std::string* protocol = Find(parameters, "protocol")) {
    const std::optional<std::string> known = Choice(*protocol, {"TCP", "UDP", "Any"});
    if (!known) return std::nullopt;
    rule.protocol = *known;
  }
  if (const std::string* port = Find(parameters, "localport")) {
    // localport= is refused whenever the rule's protocol is Any at this point, which includes an
    // explicit protocol=any.
    if (rule.protocol == "Any") return std::nullopt;
    rule.localPort = Lower(*port) == "any" ? "Any" : *port;
  }
  if (const std::string* remote = Find(parameters, "remoteip")) {
    // LocalSubnet and Any get their usual spelling; any other value is stored as written, without
    // being checked.
    rule.remoteIp = Choice(*remote, {"LocalSubnet", "Any"}).value_or(*remote);
  }
  if (const std::string* profile = Find(parameters, "profile")) {
    const std::optional<std::string> profiles = Profiles(*profile);
    if (!profiles) return std::nullopt;
    rule.profile = *profiles;
  }
  if (const std::string* enable = Find(parameters, "enable")) {
    const std::optional<std::string> yesNo = Choice(*enable, {"yes", "no"});
    if (!yesNo) return std::nullopt;
    rule.enabled = *yesNo == "yes";
  }
  return rule;
}

Outcome ChangeFirewall(const std::function<Outcome(std::vector<sim::FirewallRule>&)>& change) {
  Outcome outcome;
  sim::Transact([&](sim::Transaction& transaction) {
    // Works like ChangeNetwork, but on the firewall rule list; a nonzero exitCode is the
    // transaction's result.
    outcome = change(transaction.Get<sim::FirewallRules>().rules);
    return outcome.exitCode;
  });
  return outcome;
}

bool SameName(const sim::FirewallRule& rule, const std::string& name) {
  // Rule names are compared without regard to case.
  return Lower(rule.name) == Lower(name);
}

// advfirewall firewall add rule name=... dir=... action=... [...]: another
// rule, even when one of that name exists.
Outcome AddRule(const Parameters& parameters) {
  const std::optional<sim::FirewallRule> rule = ReadRule(parameters);
  if (!rule) return Failure(kSyntaxError);
  return ChangeFirewall([&](std::vector<sim::FirewallRule>& rules) {
    rules.push_back(*rule);
    return Outcome{"Ok.\n\n", 0};
  });
}

// advfirewall firewall delete rule name=... [dir=...]: every rule of that
// name.
Outcome DeleteRule(const Parameters& parameters) {
  // dir= narrows the match by case-insensitive comparison but is not checked against In or Out.
  // The form's other tags are accepted and ignored.
  const std::string* direction = Find(parameters, "dir");
  return ChangeFirewall([&](std::vector<sim::FirewallRule>& rules) {
    const std::size_t removed = std::erase_if(rules, [&](const sim::FirewallRule& rule) {
      return SameName(rule, parameters.at("name")) &&
             (direction == nullptr || Lower(rule.direction) == Lower(*direction));
    });
    if (removed == 0) return Failure(kNoMatchingRule);
    // Reports how many rules were removed, which may be more than one.
    return Outcome{"\nDeleted " + std::to_string(removed) + " rule(s).\nOk.\n\n", 0};
  });
}

// advfirewall firewall show rule name=...|all
Outcome ShowRule(const Parameters& parameters) {
  const std::string& name = parameters.at("name");
  std::string text;
  // A plain read with no transaction, since this form changes nothing and needs no admin rights.
  for (const sim::FirewallRule& rule : sim::Read<sim::FirewallRules>().rules) {
    // "all", in any case, lists every rule in stored order.
    if (Lower(name) == "all" || SameName(rule, name)) text += sim::FirewallRuleText(rule);
  }
  if (text.empty()) return Failure(kNoMatchingRule);
  return Outcome{text + "Ok.\n\n", 0};
}

// The DNS server forms of the context "ipv4" or "ipv6".
template <bool kIpv6>
std::vector<Form> DnsForms() {
  // Three forms for the family in kIpv6. Each names the context "ipv4" or "ipv6", which
  // WordMatches also accepts as "ip" for IPv4, and "dnsservers", which it also accepts as "dns" or
  // "dnsserver".
  const std::string context = kIpv6 ? "ipv6" : "ipv4";
  return {
      {{"interface", context, "set", "dnsservers"},
       {"name", "source", "address", "register", "validate"},
       {"name", "source"},
       true,
       SetDns<kIpv6>},
      {{"interface", context, "add", "dnsservers"},
       {"name", "address", "index", "validate"},
       {"name", "address"},
       true,
       AddDns<kIpv6>},
      {{"interface", context, "delete", "dnsservers"},
       {"name", "address", "validate"},
       {"name", "address"},
       true,
       DeleteDns<kIpv6>},
  };
}

// Every form but the DNS server ones.
std::vector<Form> OtherForms() {
  // Several forms accept tags their handlers never read, such as gwmetric or store, so those
  // commands still parse while the values are ignored.
  return {
      {{"interface", "ipv4", "set", "address"},
       {"name", "source", "address", "mask", "gateway", "gwmetric", "type", "subinterface",
        "store"},
       {"name"},
       true,
       SetAddress},
      {{"interface", "ipv4", "set", "interface"},
       {"interface", "forwarding", "advertise", "mtu", "metric", "siteprefixlength", "nud",
        "store"},
       {"interface"},
       true,
       SetInterface},
      {{"interface", "ipv4", "add", "route"},
       {"prefix", "interface", "nexthop", "siteprefixlength", "metric", "publish", "validlifetime",
        "preferredlifetime", "store"},
       {"prefix", "interface"},
       true,
       AddRoute},
      {{"interface", "set", "interface"},
       {"name", "admin", "connect", "newname"},
       {"name"},
       true,
       SetInterfaceAdmin},
      {{"advfirewall", "firewall", "add", "rule"},
       {"name", "dir", "action", "program", "service", "description", "enable", "profile",
        "localip", "remoteip", "localport", "remoteport", "protocol"},
       {"name", "dir", "action"},
       true,
       AddRule},
      {{"advfirewall", "firewall", "delete", "rule"},
       {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport",
        "remoteport", "protocol"},
       {"name"},
       true,
       DeleteRule},
      {{"advfirewall", "firewall", "show", "rule"},
       {"name", "dir", "profile", "type", "verbose"},
       {"name"},
       false,
       ShowRule},
  };
}

const std::vector<Form>& Forms() {
  // The list is built once, on the first call: the other forms first, then the IPv4 and then the
  // IPv6 DNS forms.
  static const std::vector<Form> forms = [] {
    std::vector<Form> all = OtherForms();
    for (const auto& family : {DnsForms<false>(), DnsForms<true>()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return forms;
}

const Form* FindForm(const std::vector<std::string>& words) {
  for (const Form& form : Forms()) {
    // A command shorter than a form's words cannot match it; the words after a matched form's
    // words are its parameters.
    if (words.size() < form.words.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < form.words.size() && matches; ++i) {
      matches = WordMatches(words[i], form.words[i]);
    }
    if (matches) return &form;
  }
  return nullptr;
}

Outcome Run(const std::vector<std::string>& words) {
  const Form* form = FindForm(words);
  if (form == nullptr) {
    std::string command;
    // Echoes the words as given, joined by single spaces.
    for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
    return Failure("The following command was not found: " + command + ".\n");
  }
  const std::optional<Parameters> parameters = ReadParameters(
      *form, std::vector<std::string>(
                 words.begin() + static_cast<std::ptrdiff_t>(form->words.size()), words.end()));
  if (!parameters) return Failure(kSyntaxError);
  // Admin rights are checked only after the parameters parse, so a syntax error is reported before
  // the elevation message.
  if (form->changesMachine && !sim::HasAdminRights()) {
    return Failure("The requested operation requires elevation (Run as administrator).\n\n");
  }
  return form->run(*parameters);
}

}  // namespace

int main() {
  // The command line is read as UTF-16 and converted to UTF-8 before it is split, so adapter names
  // keep characters the ANSI code page lacks.
  std::vector<std::string> words =
      sim::SplitCommandLine(sim::Utf8FromWide(platform::GetCommandLineW()));
  // The first word is the program's own name, not part of the command.
  words.erase(words.begin());
  const Outcome outcome = Run(words);
  std::cout << sim::WithCrLf(outcome.text) << std::flush;
  // The process ends with the command's exit code, 0 on success and kFailed otherwise.
  platform::ExitProcess(outcome.exitCode);
}
