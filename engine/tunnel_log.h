// The system's single text log, shared by the service and the plugin's host.
#pragma once

#include <string>

namespace norvane {

// Appends one time-stamped line to "C:\ProgramData\Norvane\logs\tunnel.log".
// A line refused there (by a standard user's application: the secured
// folder is read-only for Users) goes to the log of the same name under the
// account's local application data, "%LOCALAPPDATA%\Norvane\logs\tunnel.log".
// Never fails visibly: a line that cannot be written is lost.
// An elevated process makes the shared log's folders its own (links and
// planted entries removed, the folders secured) before its first line goes
// there; this takes that step now, once a process, and logs its lines.
void SecureSharedLog();
void WriteTunnelLog(const std::string& line);

// One message in its two forms: a line for the tunnel log and one for
// standard error (a line end is added), in that order, so that whoever
// reads standard error finds the log line written. An empty form goes
// nowhere.
void ReportLine(const std::string& errorLine, const std::string& tunnelLogLine);

}  // namespace norvane
