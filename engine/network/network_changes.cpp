/*
 * Keeps a record on disk of the routes the engine added and displaced, and whether the proxy
 * sharing firewall rule is open, and undoes them later, also after a crash. The record is LF-ended
 * lines: the version line, the firewall flag, then two route lists, each a count followed by five
 * lines per route. Decode reads it back with StateFileReader and refuses any other layout.
 * RecoverNetworkChanges loads the record, undoes it, and saves back only what could not be undone,
 * so a full undo deletes the file.
 */
#include "engine/network/network_changes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "engine/dns/adapter_dns.h"
#include "engine/dns/dns_backup_file.h"
#include "engine/dns/state_file.h"
#include "engine/network/bypass_routes.h"
#include "engine/network/ip_tables.h"
#include "engine/network/proxy_sharing_firewall.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/iphlpapi.h"

namespace norvane {

namespace {

// Written as the first line, and required by ReadMachineStateFileOfVersion on load.
constexpr char kVersionLine[] = "v1";
// The file as the log names it.
constexpr char kWhat[] = "routes: network changes record";
constexpr std::uint32_t kRouteTimeoutMs = 15000;

void AppendLine(std::string& text, std::string_view line) {
  text.append(line);
  text += '\n';
}

void AppendRoutes(std::string& text, const std::vector<RecordedRoute>& routes) {
  AppendLine(text, std::to_string(routes.size()));
  for (const RecordedRoute& route : routes) {
    for (const std::string& line : {route.destination, route.mask, route.gateway,
                                    std::to_string(route.if_index), std::to_string(route.metric)}) {
      AppendLine(text, line);
    }
  }
}

std::string Encode(const NetworkChanges& changes) {
  std::string text;
  AppendLine(text, kVersionLine);
  // The flag is written as "0" or "1", the only forms StateFileReader::Flag accepts.
  AppendLine(text, changes.firewall_rule ? "1" : "0");
  AppendRoutes(text, changes.added);
  AppendRoutes(text, changes.displaced);
  return text;
}

bool ReadAddress(StateFileReader& reader, std::string* address) {
  std::string_view line;
  if (!reader.Line(&line)) return false;
  // Each address line must pass IsCanonicalServer. Fail puts the line number into the reason the
  // file is refused with.
  if (!IsCanonicalServer(std::string(line), false)) return reader.Fail("not an IPv4 address");
  *address = line;
  return true;
}

// A dotted address as a number whose most significant byte is its first.
std::uint32_t HostOrder(const std::string& dotted) {
  const std::uint32_t value = Ipv4Value(dotted);
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool ReadRoute(StateFileReader& reader, RecordedRoute* route) {
  if (!ReadAddress(reader, &route->destination) || !ReadAddress(reader, &route->mask)) {
    return false;
  }
  const std::uint32_t mask = HostOrder(route->mask);
  if (std::countl_one(mask) + std::countr_zero(mask) != 32) {
    return reader.Fail("not a mask");
  }
  if ((HostOrder(route->destination) & ~mask) != 0) {
    return reader.Fail("a destination beyond its mask");
  }
  return ReadAddress(reader, &route->gateway) && reader.Number(&route->if_index) &&
         reader.Number(&route->metric);
}

bool ReadRoutes(StateFileReader& reader, std::vector<RecordedRoute>* routes) {
  std::uint64_t count = 0;
  // The count is checked against kMaxRecordedRoutes before any route is read, so the loop never
  // runs beyond that bound.
  if (!reader.Number(kMaxRecordedRoutes, &count,
                     "more than " + std::to_string(kMaxRecordedRoutes) + " items")) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    RecordedRoute route;
    if (!ReadRoute(reader, &route)) return false;
    routes->push_back(std::move(route));
  }
  return true;
}

// The record the file's text holds; the reason it is refused, empty when
// it is taken.
std::string Decode(std::string_view text, NetworkChanges* changes) {
  StateFileReader reader(text);
  std::string_view version;
  // The version line was already checked when the file was read, so this call only moves the
  // reader past it.
  reader.Line(&version);
  if (!reader.Flag(&changes->firewall_rule) || !ReadRoutes(reader, &changes->added) ||
      !ReadRoutes(reader, &changes->displaced)) {
    return reader.Error();
  }
  // Any text after the displaced routes refuses the whole record.
  return reader.End() ? std::string() : reader.Error();
}

bool Matches(const platform::MibIpForwardRow& row, const RecordedRoute& route) {
  // The comparison uses network-order values; an if_index of 0 matches a route on any interface.
  return row.dwForwardDest == Ipv4Value(route.destination) &&
         row.dwForwardMask == Ipv4Value(route.mask) &&
         row.dwForwardNextHop == Ipv4Value(route.gateway) &&
         (route.if_index == 0 || row.dwForwardIfIndex == route.if_index);
}

// True when no such route is left.
bool DeleteRoute(const RecordedRoute& route) {
  bool deleted = true;
  const ForwardTable table = ForwardTable::Read();
  // Every matching row is deleted, and with no match at all the route counts as deleted.
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    if (!Matches(row, route)) continue;
    // The delete is given a copy, not the row inside the table being iterated.
    const platform::MibIpForwardRow copy = row;
    if (const std::uint32_t result = platform::DeleteIpForwardEntry(copy); result != 0) {
      WriteTunnelLog("routes: DeleteIpForwardEntry failed: " + std::to_string(result) + " for " +
                     route.destination + " via " + route.gateway);
      deleted = false;
    }
  }
  return deleted;
}

// True when the route is there afterwards.
bool PutRouteBack(const RecordedRoute& route) {
  // A route already present is not added again, so undoing the same record twice adds nothing.
  if (HasRoute(route)) return true;
  std::string command =
      "route ADD " + route.destination + " MASK " + route.mask + " " + route.gateway;
  // route.exe takes metrics from 1 on; one of 0 is left to its default.
  if (route.metric != 0) command += " METRIC " + std::to_string(route.metric);
  if (route.if_index != 0) command += " IF " + std::to_string(route.if_index);
  // The result is judged by reading the table again, not by route.exe's exit code, which is only
  // logged.
  RunHiddenCommand(command, kRouteTimeoutMs, true);
  return HasRoute(route);
}

std::string Summary(const NetworkChanges& changes) {
  return std::to_string(changes.added.size()) + " route(s) added, " +
         std::to_string(changes.displaced.size()) + " displaced" +
         (changes.firewall_rule ? ", the firewall rule" : "");
}

}  // namespace

std::wstring NetworkChangesPath() {
  return ProductDataFolder() + L"\\network_changes.v1";
}

bool SaveNetworkChanges(const NetworkChanges& changes) {
  // An empty record is kept as no file at all, and true is returned without checking the delete.
  if (changes.Empty()) {
    platform::DeleteFileW(NetworkChangesPath());
    return true;
  }
  const StateFileWrite written = WriteMachineStateFile(NetworkChangesPath(), Encode(changes));
  if (written == StateFileWrite::kWritten) return true;
  WriteTunnelLog(std::string("routes: network changes record not written (") +
                 (written == StateFileWrite::kNotOpened ? "CreateFileW" : "WriteFile") +
                 " failed: " + std::to_string(platform::GetLastError()) + ")");
  return false;
}

bool LoadNetworkChanges(NetworkChanges* changes) {
  *changes = NetworkChanges{};
  const std::wstring path = NetworkChangesPath();
  std::string text;
  if (!ReadMachineStateFileOfVersion(path, kMaxNetworkChangesBytes, kWhat, kVersionLine, &text)) {
    return false;
  }
  NetworkChanges read;
  // Decoded into a local, so a record refused partway never reaches *changes.
  if (const std::string refusal = Decode(text, &read); !refusal.empty()) {
    RefuseStateFile(path, kWhat, refusal);
    return false;
  }
  *changes = std::move(read);
  // A record that is valid but empty reads as false, the same as no file.
  return !changes->Empty();
}

NetworkChanges UndoNetworkChanges(const NetworkChanges& changes) {
  NetworkChanges left;
  for (const RecordedRoute& route : changes.added) {
    // Only routes whose delete failed stay in the remainder.
    if (!DeleteRoute(route)) left.added.push_back(route);
  }
  for (const RecordedRoute& route : changes.displaced) {
    if (!PutRouteBack(route)) {
      WriteTunnelLog("routes: the route to " + route.destination + " via " + route.gateway +
                     " could not be put back; kept in the record");
      left.displaced.push_back(route);
    }
  }
  // The firewall rule is closed once here. The result of the close is not looked at, and left is
  // not changed for it.
  if (changes.firewall_rule) CloseProxySharingFirewall(kRecordedRuleDeleteTimeoutMs);
  return left;
}

NetworkChanges RecoverNetworkChanges(const std::string& who) {
  NetworkChanges pending;
  if (!LoadNetworkChanges(&pending)) return {};
  WriteTunnelLog(who + ": undoing the network changes of an earlier session (" + Summary(pending) +
                 ")");
  NetworkChanges left = UndoNetworkChanges(pending);
  // Saving the remainder deletes the file when everything was undone, and otherwise rewrites it
  // with only what is left.
  SaveNetworkChanges(left);
  return left;
}

std::vector<RecordedRoute> RoutesTo(const std::string& destination, const std::string& mask) {
  std::vector<RecordedRoute> routes;
  platform::UniqueMibTable<platform::MibIpForwardTable2> owned;
  // GetIpForwardTable2 gives each row's prefix length, and owned releases the table when it goes
  // out of scope.
  if (platform::GetIpForwardTable2(platform::kAfInet, owned.Put()) != platform::kNoError) {
    return routes;
  }
  const std::uint32_t destinationValue = Ipv4Value(destination);
  const platform::MibIpForwardTable2* table = owned.Get();
  for (std::uint32_t i = 0; i < table->NumEntries; ++i) {
    const platform::MibIpForwardRow2& row = *(table->Table + i);
    const platform::IpAddressPrefix& prefix = row.DestinationPrefix;
    if (prefix.Prefix.si_family != platform::kAfInet ||
        prefix.Prefix.Ipv4.sin_addr.S_addr != destinationValue) {
      continue;
    }
    const std::string rowMask = PrefixLengthToMask(prefix.PrefixLength);
    // An empty mask takes routes of any prefix length to the destination.
    if (!mask.empty() && rowMask != mask) continue;
    routes.push_back({destination, rowMask, DottedText(row.NextHop.Ipv4.sin_addr.S_addr),
                      row.InterfaceIndex, row.Metric});
  }
  return routes;
}

bool HasRoute(const RecordedRoute& route) {
  const ForwardTable table = ForwardTable::Read();
  // Both calls to Rows are on the one named table, so the two iterators point into the same
  // buffer.
  return std::any_of(table.Rows().begin(), table.Rows().end(),
                     [&](const platform::MibIpForwardRow& row) { return Matches(row, route); });
}

}  // namespace norvane
