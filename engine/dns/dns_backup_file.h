// The adapters' DNS settings as they were before DNS leak protection changed
// them, and the machine-wide file "dns_restore.v1" that keeps them across a
// crash, for the service process and the plugin process alike. Callers hold
// g_dnsStateMutex (dns_leak_protection.h); nothing locks the file between
// processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One adapter's settings before the protection touched them.
struct DnsBackupEntry {
  // UTF-8; the name netsh is given to put the settings back. Never empty in
  // a stored or loaded entry.
  std::string friendly_name;
  std::uint32_t if_index = 0;
  bool dhcp = false;
  // IPv4 servers, dotted, in the adapter's order; never "0.0.0.0".
  std::vector<std::string> dns_servers;
  // The two fields below hold values read from the interface, whose metric
  // was then overridden.
  bool metric_saved = false;
  std::uint32_t metric = 0;
  bool use_automatic_metric = true;
  bool operator==(const DnsBackupEntry&) const = default;
};

// The common application-data folder (SHGetFolderPathW), or "C:\ProgramData"
// when the shell cannot tell, followed by "\Norvane": where the backup files
// live.
std::wstring ProductDataFolder();

// ProductDataFolder() + "\dns_restore.v1".
std::wstring DnsBackupPath();

// Rewrites the whole file with the list ("v1", the count, then per entry its
// name, index, DHCP flag, metric-saved flag, metric, automatic-metric flag,
// server count and servers, each on a line ending in LF), replacing it in
// one step; an empty list deletes the file. False when the file cannot be
// written.
bool SaveDnsBackup(const std::vector<DnsBackupEntry>& entries);

// The entries of the file, as far as it can be read; true when it gave at
// least one. A file whose first line is not "v1" gives none.
bool LoadDnsBackup(std::vector<DnsBackupEntry>* out);

// Removes the file when it is there; errors are ignored.
void DeleteDnsBackupFile();
