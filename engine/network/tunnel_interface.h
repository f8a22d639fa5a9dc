// The tunnel adapter's address and routes: finding the tunnel interface,
// enabling it, reading back whether its address is present and its default
// route wins, and removing its default routes and address directly through
// IP Helper (the fast disconnect). Every function re-reads the tables.
#pragma once

#include <cstdint>

#include "engine/tunnel_values.h"
#include "platform/iphlpapi.h"

namespace norvane {

// Its best route shows which interface carries ordinary traffic.
inline constexpr char kProbeDestination[] = "1.0.0.1";

// IfIndex of the tunnel adapter: "Norvane" itself, else the lowest-numbered
// "Norvane N"; 0 when there is none.
std::uint32_t GetTunInterfaceIndex();

// Sets the tunnel adapter administratively up with netsh; the result is
// only logged.
void EnableTunInterface();

// Deletes 10.0.85.2 from every tunnel adapter; true when one went.
bool ClearTunAddress();

// Deletes every tunnel default route; the number deleted.
int DropTunDefaultRoutes();

bool HasTunAddress();
bool HasTunDefaultRoute();
// True when the tunnel's best default route has the lowest metric of all
// IPv4 default routes (a tie wins).
bool IsTunDefaultRouteWinning();
// True when the best route to 1.0.0.1 leaves through the tunnel; logs the
// route.
bool IsBestRouteViaTun();
bool HasIpv6DefaultRoute();
// True when an adapter with a tunnel name exists, in any state.
bool IsTunAdapterPresent();

bool IsDefaultRoute(const platform::MibIpForwardRow& row);
// A 0.0.0.0/0 route via 10.0.85.1, or on the tunnel interface (when
// tunIndex, from GetTunInterfaceIndex, is not 0).
bool IsTunDefaultRoute(const platform::MibIpForwardRow& row, std::uint32_t tunIndex);

}  // namespace norvane
