#include "engine/dns/product_data_folders.h"

#include <algorithm>

#include "engine/dns/data_folder.h"
#include "engine/dns/dns_backup_file.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/dns/state_file.h"
#include "engine/network/network_changes.h"
#include "engine/windows_paths.h"

namespace norvane {

namespace {

// The entries the service keeps in the folders, each with what names it in
// the log.
struct Entry {
  std::wstring path;
  const char* what;
  bool stateFile;
};

std::vector<Entry> ServiceEntries(const SharedLogFiles& logFiles) {
  return {{logFiles.folder, "service: folder", false},
          {logFiles.log, "service: log file", false},
          {logFiles.rotated, "service: log file", false},
          {DnsBackupPath(), "dns-leak: DNS backup", true},
          {SmhnrBackupPath(), "dns-guard: SMHNR backup", true},
          {NetworkChangesPath(), "routes: network changes record", true}};
}

// The folders to secure, parents first: the log's product folder is the
// data folder itself unless the common application data was moved.
std::vector<std::wstring> FoldersToSecure(const SharedLogFiles& logFiles) {
  const std::wstring folder = ProductDataFolder();
  std::vector<std::wstring> folders{folder};
  if (LowerCase(logFiles.product) != LowerCase(folder)) folders.push_back(logFiles.product);
  folders.push_back(logFiles.folder);
  return folders;
}

}  // namespace

bool SecureProductDataFolders(const SharedLogFiles& logFiles, std::vector<std::string>* lines) {
  const LogLine log = [lines](const std::string& line) { lines->push_back(line); };
  const std::vector<std::wstring> folders = FoldersToSecure(logFiles);
  const std::vector<Entry> entries = ServiceEntries(logFiles);
  // Links first, before the take-back's access list passes down to what
  // the folders hold.
  if (std::none_of(folders.begin(), folders.end() - 1, IsReparsePoint)) {
    for (const Entry& entry : entries) {
      if (IsReparsePoint(entry.path)) RemoveUntrustedEntry(entry.path, entry.what, log);
    }
  }
  for (const std::wstring& folder : folders) {
    if (!SecureDataFolder(folder, log)) return false;
  }
  for (const Entry& entry : entries) {
    if (entry.stateFile) {
      SweepStateFile(entry.path, entry.what, log);
    } else if (entry.path != logFiles.folder) {
      RemoveUntrustedEntry(entry.path, entry.what, log);
    }
  }
  return true;
}

}  // namespace norvane
