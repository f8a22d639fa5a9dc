// The plugin's log lines: LogMessage's three sinks and the service
// client's tunnel-log lines, written in their order by one writer thread
// while a plugin lives, so that neither the platform thread nor a worker
// waits for a file.
#pragma once

#include <string>

namespace tavilo {

// Standard output and the debugger as "[Tavilo] " + message, then the
// tunnel log as "[plugin] " + message.
void LogMessage(const std::string& message);
// One line of the tunnel log, as it stands.
void LogToTunnel(const std::string& line);

// From a plugin's construction to its destruction lines go through the
// writer; outside that time they are written at once. The stop writes what
// is queued before it returns.
void StartPluginLog();
void StopPluginLog();

}  // namespace tavilo
