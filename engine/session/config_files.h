// The temporary files that hand a session's configuration to xray, for
// both modes: where they are written, and the clean-up of those a killed
// session left.
#pragma once

#include <optional>
#include <string>

namespace norvane {

// Called once by the service's process at its start: its configurations
// are SYSTEM's from then on, and go to a folder only SYSTEM and
// Administrators may open (see VpnConfigFolder).
void WriteConfigurationsAsService();

// The folder of VPN mode's configurations ("tavilo_vpn"): for the service,
// in SYSTEM's own temporary folder (GetTempPath2W's) or, on a Windows
// without the call, in "temp" under the secured product data folder, made
// with SYSTEM and Administrators alone in its access list or taken back
// when it exists; for the in-process engine, in the account's temporary
// folder. Nothing, logged, when it cannot be had.
std::optional<std::wstring> VpnConfigFolder();

// Removes from the folder the configuration files that sessions of a mode
// left behind when they were killed: files named prefix + a number of
// milliseconds, then optionally "_" + the writer's process id and "_" + a
// count, + ".json", whose writer no longer runs (one without a process id
// is always its mode's last session's). Nothing else is touched.
void RemoveStaleConfigFiles(const std::wstring& folder, const std::wstring& prefix);

}  // namespace norvane
