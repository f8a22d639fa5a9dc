// The product data folder "C:\ProgramData\Norvane" and its "logs" folder as
// the engine's own (engine/dns/data_folder.h), secured before an elevated
// process (the service as SYSTEM, or the application's elevated engine)
// writes anything there: under C:\ProgramData any user may create folders
// and files and owns what it creates, and the engine reads its backup files
// there and rotates its log there with the process's rights.
#pragma once

#include <string>
#include <vector>

namespace norvane {

// Secures both folders, then clears what the engine keeps in them of
// links and of entries another account planted: the log files, and the
// backup files' links and companions. Returns the lines for the log, for
// the caller to write once this has returned. Failures are among them; the
// caller goes on.
std::vector<std::string> SecureProductDataFolders();

}  // namespace norvane
