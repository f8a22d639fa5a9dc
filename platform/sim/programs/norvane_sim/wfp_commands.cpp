/*
 * Implements "wfp", which inspects the simulated Windows Filtering Platform state without changing
 * it. "show" prints the providers, the sublayers, then the filters with their conditions. Along
 * the way it turns well-known GUIDs, actions, match types, weights and interface LUIDs into
 * readable text. "ask" builds a connection attempt from an address, a protocol, an interface and a
 * port. It passes the attempt, with a fresh read of the filter state, to sim::ArbitrateConnect and
 * prints the verdict and its reason.
 */
#include "command.h"

#include <iostream>
#include <optional>
#include <variant>

#include "platform/sim/devices.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"

namespace {

namespace sim = platform::sim;

// The remote port ask uses when no PORT is given.
constexpr std::uint16_t kDnsPort = 53;

// Prints the same text, with the same exit code 2, as Usage in messages.h.
int Usage(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n";
  return 2;
}

// Names the layers, the sublayer and the condition fields the simulation uses; any other GUID is
// printed in formatted form.
std::string GuidName(const platform::Guid& guid) {
  struct Known {
    const platform::Guid& guid;
    const char* name;
  };
  for (const Known& known : {
           Known{platform::kFwpmLayerAleAuthConnectV4, "ALE_AUTH_CONNECT_V4"},
           Known{platform::kFwpmLayerAleAuthConnectV6, "ALE_AUTH_CONNECT_V6"},
           Known{platform::kFwpmSublayerUniversal, "UNIVERSAL"},
           Known{platform::kFwpmConditionIpProtocol, "IP_PROTOCOL"},
           Known{platform::kFwpmConditionIpRemotePort, "IP_REMOTE_PORT"},
           Known{platform::kFwpmConditionIpRemoteAddress, "IP_REMOTE_ADDRESS"},
           Known{platform::kFwpmConditionIpLocalInterface, "IP_LOCAL_INTERFACE"},
       }) {
    if (known.guid == guid) return known.name;
  }
  return sim::FormatGuid(guid);
}

std::string Lifetime(const sim::WfpLifetime& lifetime) {
  // Only dynamic objects get a suffix, which names the session's owner.
  if (!lifetime.IsDynamic()) return "";
  return " (dynamic session of " + sim::FormatOwner(lifetime.owner) + ")";
}

std::string ActionName(std::uint32_t action) {
  if (action == platform::kFwpActionPermit) return "permit";
  if (action == platform::kFwpActionBlock) return "block";
  return "action " + std::to_string(action);
}

std::string ValueText(const sim::WfpValue& value, const platform::Guid& field,
                      sim::Network& network) {
  if (value.type == platform::kFwpV4AddrMask) {
    return sim::FormatIpv4(static_cast<sim::Ipv4Address>(value.number)) + " mask " +
           sim::FormatIpv4(value.mask);
  }
  // A plain 32-bit remote address prints in dotted form rather than as a decimal number.
  if (field == platform::kFwpmConditionIpRemoteAddress && value.type == platform::kFwpUint32) {
    return sim::FormatIpv4(static_cast<sim::Ipv4Address>(value.number));
  }
  std::string text = std::to_string(value.number);
  // For the local-interface field the number is a LUID. The adapter's friendly name is appended
  // when one matches; otherwise the bare number stays.
  if (field == platform::kFwpmConditionIpLocalInterface) {
    if (const sim::Adapter* adapter = sim::FindAdapterByLuid(network, value.number)) {
      text += " (" + adapter->friendlyName + ")";
    }
  }
  return text;
}

std::string MatchName(std::uint32_t matchType) {
  if (matchType == platform::kFwpMatchEqual) return "==";
  if (matchType == platform::kFwpMatchNotEqual) return "!=";
  return "match " + std::to_string(matchType);
}

std::string WeightText(const sim::WfpValue& weight) {
  // An empty weight prints as "auto" and an 8-bit weight as a range index, as in WFP filter
  // weights; any other type prints its number.
  if (weight.type == platform::kFwpEmpty) return "auto";
  if (weight.type == platform::kFwpUint8) return "range " + std::to_string(weight.number);
  return std::to_string(weight.number);
}

int Show() {
  const sim::Wfp wfp = sim::Read<sim::Wfp>();
  // Not const, because FindAdapterByLuid takes the network by non-const reference.
  sim::Network network = sim::Read<sim::Network>();
  for (const sim::WfpProvider& provider : wfp.providers) {
    std::cout << "provider " << sim::FormatGuid(provider.key) << " \"" << provider.name << "\""
              << Lifetime(provider.lifetime) << "\n";
  }
  for (const sim::WfpSublayer& sublayer : wfp.sublayers) {
    std::cout << "sublayer " << sim::FormatGuid(sublayer.key) << " \"" << sublayer.name
              << "\" weight " << sublayer.weight << Lifetime(sublayer.lifetime) << "\n";
  }
  for (const sim::WfpFilter& filter : wfp.filters) {
    // The sublayer's name is shown when the sublayer exists in the state; otherwise its GUID goes
    // through GuidName.
    const sim::WfpSublayer* sublayer = sim::FindSublayer(wfp, filter.sublayer);
    std::cout << "filter " << filter.id << " \"" << filter.name << "\" " << GuidName(filter.layer)
              << " sublayer "
              << (sublayer != nullptr ? "\"" + sublayer->name + "\"" : GuidName(filter.sublayer))
              << " weight " << WeightText(filter.weight) << " " << ActionName(filter.action)
              << Lifetime(filter.lifetime) << "\n";
    for (const sim::WfpCondition& condition : filter.conditions) {
      std::cout << "    " << GuidName(condition.field) << " " << MatchName(condition.matchType)
                << " " << ValueText(condition.value, condition.field, network) << "\n";
    }
  }
  return 0;
}

std::optional<std::uint8_t> ProtocolOf(const std::string& name) {
  if (name == "udp") return platform::kIpProtocolUdp;
  if (name == "tcp") return platform::kIpProtocolTcp;
  return std::nullopt;
}

// The adapter by friendly name, else by interface index.
const sim::Adapter* FindInterface(sim::Network& network, const std::string& text) {
  // A name wins over an index, so an adapter named "3" is found before interface index 3.
  if (const sim::Adapter* adapter = sim::FindAdapterByName(network, text)) return adapter;
  const std::optional<std::uint32_t> index = sim::ParseDecimal(text);
  return index ? sim::FindAdapterByIndex(network, *index) : nullptr;
}

int Ask(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3 && arguments.size() != 4) {
    return Usage("wfp ask needs ADDRESS udp|tcp INTERFACE [PORT]");
  }
  sim::ConnectAttempt attempt;
  // IPv4 is tried first, so a dotted address is never parsed as IPv6.
  if (const std::optional<sim::Ipv4Address> v4 = sim::ParseIpv4(arguments[0])) {
    attempt.remoteAddress = *v4;
  } else if (const std::optional<sim::Ipv6Address> v6 = sim::ParseIpv6(arguments[0])) {
    attempt.remoteAddress = *v6;
  } else {
    return Usage("not an IPv4 or IPv6 address: " + arguments[0]);
  }
  const std::optional<std::uint8_t> protocol = ProtocolOf(arguments[1]);
  if (!protocol) return Usage("not udp or tcp: " + arguments[1]);
  attempt.protocol = *protocol;
  sim::Network network = sim::Read<sim::Network>();
  const sim::Adapter* adapter = FindInterface(network, arguments[2]);
  if (adapter == nullptr) return Usage("no such interface: " + arguments[2]);
  attempt.localInterfaceLuid = adapter->luid;
  // The port is 53 unless a fourth argument gives another one; values above 65535 are rejected.
  attempt.remotePort = kDnsPort;
  if (arguments.size() == 4) {
    const std::optional<std::uint32_t> port = sim::ParseDecimal(arguments[3]);
    if (!port || *port > 0xFFFF) return Usage("not a port: " + arguments[3]);
    attempt.remotePort = static_cast<std::uint16_t>(*port);
  }
  // The decision comes wholly from ArbitrateConnect, run over a fresh read of the filter state.
  const sim::ConnectVerdict verdict = sim::ArbitrateConnect(sim::Read<sim::Wfp>(), attempt);
  std::cout << sim::VerdictName(verdict.verdict) << ": " << verdict.reason << "\n";
  return 0;
}

}  // namespace

std::vector<Command> WfpCommands() {
  return {
      {"wfp", "show | ask ADDRESS udp|tcp INTERFACE [PORT]",
       "print the filter engine's objects, or say whether its filters permit a connection to "
       "ADDRESS and PORT (53) through INTERFACE (a name or an index) and which filter decides",
       [](const std::vector<std::string>& arguments) {
         const std::string action = arguments.empty() ? "" : arguments[0];
         // "show" takes no further arguments; "ask" passes on the rest, which Ask checks.
         if (action == "show" && arguments.size() == 1) return Show();
         if (action == "ask") return Ask({arguments.begin() + 1, arguments.end()});
         return Usage("wfp takes show, or ask ADDRESS udp|tcp INTERFACE [PORT]");
       }},
  };
}
