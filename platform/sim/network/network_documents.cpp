// Text codecs of the "network", "firewall" and "names" documents.
#include <charconv>

#include "machine/record_text.h"
#include "platform/sim/network.h"

namespace platform::sim {

namespace {

using record_text::AppendRecord;
using record_text::RecordReader;
using record_text::RecordWriter;

// Formats each address in order with the given function, producing the text list that the record
// writer stores.
template <class Address, class Format>
std::vector<std::string> AddressTexts(const std::vector<Address>& addresses, Format format) {
  std::vector<std::string> texts;
  for (const Address& address : addresses) texts.push_back(format(address));
  return texts;
}

template <class Address, class Parse>
void ReadAddresses(RecordReader& reader, std::string_view key, std::vector<Address>* addresses,
                   Parse parse) {
  std::vector<std::string> texts;
  reader.List(key, &texts);
  addresses->clear();
  for (const std::string& text : texts) {
    const auto address = parse(text);
    if (!address) {
      reader.MarkBad(key);
      return;
    }
    addresses->push_back(*address);
  }
}

// An absent key leaves the address untouched, so the caller's default stays. A value that is
// present but does not parse marks the key bad and also leaves the address as it was. ReadIpv6
// below follows the same rules.
void ReadIpv4(RecordReader& reader, std::string_view key, Ipv4Address* address) {
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  const std::optional<Ipv4Address> parsed = ParseIpv4(*text);
  if (parsed) {
    *address = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

void ReadIpv6(RecordReader& reader, std::string_view key, Ipv6Address* address) {
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  const std::optional<Ipv6Address> parsed = ParseIpv6(*text);
  if (parsed) {
    *address = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

// Writes address/length, the form ParseUnicast reads back.
std::string FormatUnicast(const Ipv4Unicast& unicast) {
  return FormatIpv4(unicast.address) + "/" + std::to_string(unicast.prefixLength);
}

std::optional<Ipv4Unicast> ParseUnicast(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<Ipv4Address> address = ParseIpv4(text.substr(0, slash));
  unsigned prefix = 0;
  const std::string_view digits = text.substr(slash + 1);
  const auto [end, result] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (!address || result != std::errc() || end != digits.data() + digits.size() || prefix > 32) {
    return std::nullopt;
  }
  return Ipv4Unicast{*address, static_cast<std::uint8_t>(prefix)};
}

// Each key written here needs a reader in DecodeAdapter with the same name and format, or that
// field does not survive a round trip.
std::string EncodeAdapter(const Adapter& adapter) {
  return RecordWriter("adapter")
      .Number("index", adapter.ifIndex)
      .Number("luid", adapter.luid)
      .Text("name", adapter.adapterName)
      .Text("friendly", adapter.friendlyName)
      .Text("description", adapter.description)
      .Number("type", adapter.ifType)
      .Flag("admin", adapter.adminEnabled)
      .Flag("connected", adapter.connected)
      .Number("speed", adapter.linkSpeed)
      .Flag("dhcp", adapter.dhcpEnabled)
      .List("ipv4", AddressTexts(adapter.ipv4Addresses, FormatUnicast))
      .List("dns4", AddressTexts(adapter.ipv4DnsServers, FormatIpv4))
      .List("dns6", AddressTexts(adapter.ipv6DnsServers, FormatIpv6))
      .List("dhcp-dns4", AddressTexts(adapter.dhcpIpv4DnsServers, FormatIpv4))
      .List("announced-dns6", AddressTexts(adapter.announcedIpv6DnsServers, FormatIpv6))
      .Number("metric", adapter.ipv4Metric)
      .Flag("auto-metric", adapter.automaticMetric)
      .Text("device", adapter.deviceInstanceId)
      .Text("owner", FormatOwner(adapter.owner))
      .Text("session", FormatOwner(adapter.session))
      .Line();
}

// A failed parse marks the key bad and keeps the previous owner. ParseOwner receives whatever
// reader.Text leaves in text, starting from an empty string.
void ReadOwner(RecordReader& reader, std::string_view key, Owner* owner) {
  std::string text;
  reader.Text(key, &text);
  const std::optional<Owner> parsed = ParseOwner(text);
  if (parsed) {
    *owner = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

void DecodeAdapter(RecordReader& reader, Adapter* adapter) {
  reader.Number("index", &adapter->ifIndex);
  reader.Number("luid", &adapter->luid);
  reader.Text("name", &adapter->adapterName);
  reader.Text("friendly", &adapter->friendlyName);
  reader.Text("description", &adapter->description);
  reader.Number("type", &adapter->ifType);
  reader.Flag("admin", &adapter->adminEnabled);
  reader.Flag("connected", &adapter->connected);
  reader.Number("speed", &adapter->linkSpeed);
  reader.Flag("dhcp", &adapter->dhcpEnabled);
  ReadAddresses(reader, "ipv4", &adapter->ipv4Addresses, ParseUnicast);
  ReadAddresses(reader, "dns4", &adapter->ipv4DnsServers, ParseIpv4);
  ReadAddresses(reader, "dns6", &adapter->ipv6DnsServers, ParseIpv6);
  ReadAddresses(reader, "dhcp-dns4", &adapter->dhcpIpv4DnsServers, ParseIpv4);
  ReadAddresses(reader, "announced-dns6", &adapter->announcedIpv6DnsServers, ParseIpv6);
  reader.Number("metric", &adapter->ipv4Metric);
  reader.Flag("auto-metric", &adapter->automaticMetric);
  reader.Text("device", &adapter->deviceInstanceId);
  ReadOwner(reader, "owner", &adapter->owner);
  ReadOwner(reader, "session", &adapter->session);
}

// Addresses are written as text and read back through ReadIpv4, so a key missing on decode keeps
// the route's existing value.
std::string EncodeRoute(const Ipv4Route& route) {
  return RecordWriter("route4")
      .Text("dest", FormatIpv4(route.destination))
      .Text("mask", FormatIpv4(route.mask))
      .Text("via", FormatIpv4(route.nextHop))
      .Number("if", route.ifIndex)
      .Number("metric", route.metric)
      .Number("protocol", route.protocol)
      .Line();
}

void DecodeRoute(RecordReader& reader, Ipv4Route* route) {
  ReadIpv4(reader, "dest", &route->destination);
  ReadIpv4(reader, "mask", &route->mask);
  ReadIpv4(reader, "via", &route->nextHop);
  reader.Number("if", &route->ifIndex);
  reader.Number("metric", &route->metric);
  reader.Number("protocol", &route->protocol);
}

// IPv6 routes carry a prefix length instead of a mask, and no protocol field.
std::string EncodeRoute(const Ipv6Route& route) {
  return RecordWriter("route6")
      .Text("dest", FormatIpv6(route.destination))
      .Number("prefix", route.prefixLength)
      .Text("via", FormatIpv6(route.nextHop))
      .Number("if", route.ifIndex)
      .Number("metric", route.metric)
      .Line();
}

void DecodeRoute(RecordReader& reader, Ipv6Route* route) {
  ReadIpv6(reader, "dest", &route->destination);
  reader.Number("prefix", &route->prefixLength);
  ReadIpv6(reader, "via", &route->nextHop);
  reader.Number("if", &route->ifIndex);
  reader.Number("metric", &route->metric);
}

// Every field except the enabled flag is free text. Values are stored as given, with no check
// against known directions, actions or protocols.
std::string EncodeRule(const FirewallRule& rule) {
  return RecordWriter("rule")
      .Text("name", rule.name)
      .Text("dir", rule.direction)
      .Text("action", rule.action)
      .Text("protocol", rule.protocol)
      .Text("localport", rule.localPort)
      .Text("remoteip", rule.remoteIp)
      .Text("profile", rule.profile)
      .Flag("enabled", rule.enabled)
      .Line();
}

void DecodeRule(RecordReader& reader, FirewallRule* rule) {
  reader.Text("name", &rule->name);
  reader.Text("dir", &rule->direction);
  reader.Text("action", &rule->action);
  reader.Text("protocol", &rule->protocol);
  reader.Text("localport", &rule->localPort);
  reader.Text("remoteip", &rule->remoteIp);
  reader.Text("profile", &rule->profile);
  reader.Flag("enabled", &rule->enabled);
}

// Host addresses are IPv4 only, while servers may be of either family through FormatIp and
// ParseIp.
std::string EncodeHost(const HostEntry& host) {
  return RecordWriter("host")
      .Text("name", host.name)
      .List("ipv4", AddressTexts(host.addresses, FormatIpv4))
      .List("servers", AddressTexts(host.servers, FormatIp))
      .Line();
}

void DecodeHost(RecordReader& reader, HostEntry* host) {
  reader.Text("name", &host->name);
  ReadAddresses(reader, "ipv4", &host->addresses, ParseIpv4);
  ReadAddresses(reader, "servers", &host->servers, ParseIp);
}

}  // namespace

// Writes all adapters, then IPv4 routes, then IPv6 routes. Decoding does not depend on this order,
// because each kind appends to its own vector.
std::string Network::EncodeBody() const {
  std::string body;
  for (const Adapter& adapter : adapters) body += EncodeAdapter(adapter);
  for (const Ipv4Route& route : ipv4Routes) body += EncodeRoute(route);
  for (const Ipv6Route& route : ipv6Routes) body += EncodeRoute(route);
  return body;
}

// Dispatches on record kind and returns false for any other kind. The lambdas select the right
// DecodeRoute overload, which could not be passed by name because it is overloaded.
bool Network::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecords(
      body,
      [&](RecordReader& reader) {
        if (reader.Kind() == "adapter") return AppendRecord(reader, &adapters, DecodeAdapter);
        if (reader.Kind() == "route4") {
          return AppendRecord(reader, &ipv4Routes,
                              [](RecordReader& r, Ipv4Route* route) { DecodeRoute(r, route); });
        }
        if (reader.Kind() == "route6") {
          return AppendRecord(reader, &ipv6Routes,
                              [](RecordReader& r, Ipv6Route* route) { DecodeRoute(r, route); });
        }
        return false;
      },
      error);
}

std::string FirewallRules::EncodeBody() const {
  std::string body;
  for (const FirewallRule& rule : rules) body += EncodeRule(rule);
  return body;
}

bool FirewallRules::DecodeBody(std::string_view body, std::string* error) {
  // Reads "rule" records into rules through DecodeRule; NameTable below does the same with "host"
  // records and DecodeHost.
  return record_text::DecodeRecordList(body, "rule", &rules, DecodeRule, error);
}

std::string NameTable::EncodeBody() const {
  std::string body;
  for (const HostEntry& host : hosts) body += EncodeHost(host);
  return body;
}

bool NameTable::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, "host", &hosts, DecodeHost, error);
}

}  // namespace platform::sim
