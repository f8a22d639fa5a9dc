// The routes and the firewall rule a VPN-mode session changes outside the
// tunnel adapter, and the machine-wide file "network_changes.v1" that keeps
// them across a crash or a kill, as "dns_restore.v1" keeps the adapters'
// DNS: the session records each change before it makes it, so that its
// stop, the next session and the service's start-up recovery undo exactly
// what the record names and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// An IPv4 route: destination, mask and next hop in dotted form, the
// interface index (0: whichever the next hop lies on) and the route's own
// metric, without the interface's.
struct RecordedRoute {
  std::string destination;
  std::string mask;
  std::string gateway;
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;
  bool operator==(const RecordedRoute&) const = default;
};

struct NetworkChanges {
  // Routes the session added.
  std::vector<RecordedRoute> added;
  // Routes the machine had that the session deleted to make room for its
  // own, to be put back as they were.
  std::vector<RecordedRoute> displaced;
  // The session added the rule "Norvane Proxy Sharing".
  bool firewall_rule = false;

  bool Empty() const { return added.empty() && displaced.empty() && !firewall_rule; }
  bool operator==(const NetworkChanges&) const = default;
};

// What the file may hold; a file beyond it is refused, and a session does
// not make a change it could not record.
inline constexpr std::size_t kMaxRecordedRoutes = 1024;
inline constexpr std::size_t kMaxNetworkChangesBytes = 256 * 1024;

// ProductDataFolder() + "\network_changes.v1".
std::wstring NetworkChangesPath();

// Rewrites the whole file, replacing it in one step: "v1", the firewall
// flag, the count of added routes and each route's destination, mask,
// gateway, interface index and metric, then the same for the displaced
// routes, each on a line ending in LF. An empty record deletes the file.
// False, logged, when the file cannot be written.
bool SaveNetworkChanges(const NetworkChanges& changes);

// The file's record; false when there is none to take. Only a whole,
// well-formed file within the bounds, owned by SYSTEM or Administrators,
// is taken; a file with another first line is moved aside under a name of
// its own, any other that cannot be taken is set aside whole, each logged.
bool LoadNetworkChanges(NetworkChanges* changes);

// Deletes each added route (destination, mask and gateway, and the
// interface when one is named), puts back each displaced route that is not
// there, and deletes the firewall rule when the record names it. Returns
// what could not be undone.
NetworkChanges UndoNetworkChanges(const NetworkChanges& changes);

// Undoes what the file names and leaves in it only what could not be
// undone; returns that. `who` begins the log line that says so.
NetworkChanges RecoverNetworkChanges(const std::string& who);

// The routes of that destination, with that mask when one is given
// (0xFFFFFFFF included), as the forwarding table holds them.
std::vector<RecordedRoute> RoutesTo(const std::string& destination, const std::string& mask = {});

// Whether the forwarding table holds the route (its destination, mask and
// gateway, and its interface when the record names one).
bool HasRoute(const RecordedRoute& route);

}  // namespace norvane
