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

// Where the shared log lives: its product folder, the folder of its files,
// the log and its rotated generation.
struct SharedLogFiles {
  std::wstring product;
  std::wstring folder;
  std::wstring log;
  std::wstring rotated;
};

// Secures the product data folder, the log's product folder where that is
// another one, and the log's folder, then clears what the engine keeps in
// them of links and of entries another account planted: the log files, and
// the backup files' links and companions. The lines for the log go to
// `lines`, for the caller to write once this has returned; failures are
// among them. False when a folder could not be made the engine's own.
bool SecureProductDataFolders(const SharedLogFiles& logFiles, std::vector<std::string>* lines);

}  // namespace norvane
