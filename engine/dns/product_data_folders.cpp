#include "engine/dns/product_data_folders.h"

#include "engine/dns/data_folder.h"
#include "engine/dns/dns_backup_file.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/dns/state_file.h"
#include "engine/network/network_changes.h"

namespace norvane {

namespace {

// The entries the service keeps in the folders, each with what names it in
// the log.
struct Entry {
  std::wstring path;
  const char* what;
  bool stateFile;
};

std::vector<Entry> ServiceEntries(const std::wstring& logs) {
  return {{logs, "service: folder", false},
          {logs + L"\\tunnel.log", "service: log file", false},
          {logs + L"\\tunnel.log.old", "service: log file", false},
          {DnsBackupPath(), "dns-leak: DNS backup", true},
          {SmhnrBackupPath(), "dns-guard: SMHNR backup", true},
          {NetworkChangesPath(), "routes: network changes record", true}};
}

}  // namespace

std::vector<std::string> SecureProductDataFolders() {
  std::vector<std::string> lines;
  const LogLine log = [&lines](const std::string& line) { lines.push_back(line); };
  const std::wstring folder = ProductDataFolder();
  const std::wstring logs = folder + L"\\logs";
  // Links first, before the take-back's access list passes down to what
  // the folder holds.
  if (!IsReparsePoint(folder)) {
    for (const Entry& entry : ServiceEntries(logs)) {
      if (IsReparsePoint(entry.path)) RemoveUntrustedEntry(entry.path, entry.what, log);
    }
  }
  if (!SecureDataFolder(folder, log) || !SecureDataFolder(logs, log)) return lines;
  for (const Entry& entry : ServiceEntries(logs)) {
    if (entry.stateFile) {
      SweepStateFile(entry.path, entry.what, log);
    } else if (entry.path != logs) {
      RemoveUntrustedEntry(entry.path, entry.what, log);
    }
  }
  return lines;
}

}  // namespace norvane
