// The system's single text log, shared by the service and the plugin's host.
#pragma once

#include <string>

// Appends one time-stamped line to "C:\ProgramData\Norvane\logs\tunnel.log".
// Never fails visibly: a line that cannot be written is lost.
void WriteTunnelLog(const std::string& line);
