// The adapters' DNS settings as they were before DNS leak protection changed
// them, and the machine-wide file "dns_restore.v1" that keeps them across a
// crash, for the service process and the plugin process alike. Callers hold
// g_dnsStateMutex (dns_leak_protection.h); nothing locks the file between
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// One adapter's settings before the protection touched them.
struct DnsBackupEntry {
  // UTF-8; the name netsh is given to put the settings back. Never empty in
  // a stored or loaded entry.
  std::string friendly_name;
  std::uint32_t if_index = 0;
  // The servers configured by hand for each family, as Windows records them,
  // in their order, each once, in inet_ntop's form, never the unspecified
  // address. Empty: the adapter takes that family's servers from DHCP or
  // the network (or has none).
  std::vector<std::string> dns_servers;
  std::vector<std::string> ipv6_dns_servers;
  // The two fields below hold values read from the interface, whose metric
  // was then overridden.
  bool metric_saved = false;
  std::uint32_t metric = 0;
  bool use_automatic_metric = true;
  bool operator==(const DnsBackupEntry&) const = default;
};

// What the file may hold, a few times what a machine has; a file beyond
// them is refused, and the protection leaves an adapter beyond them alone.
// Of the entries, at most kMaxAbsentDnsBackupEntries are kept for adapters
// that are not there (RestoreAdapterDns drops the oldest beyond them), so
// that those of the adapters present always fit.
inline constexpr std::size_t kMaxAbsentDnsBackupEntries = 64;
inline constexpr std::size_t kMaxDnsBackupEntries = 256;
inline constexpr std::size_t kMaxDnsServersPerFamily = 16;
inline constexpr std::size_t kMaxDnsBackupBytes = 1024 * 1024;

// Whether the entry fits the file's bounds beside `stored` others.
bool FitsDnsBackup(const DnsBackupEntry& entry, std::size_t stored);

// The common application-data folder (SHGetFolderPathW), or "C:\ProgramData"
// when the shell cannot tell, followed by "\Norvane": where the backup files
// live.
std::wstring ProductDataFolder();

// ProductDataFolder() + "\dns_restore.v1".
std::wstring DnsBackupPath();

// Rewrites the whole file with the list, replacing it in one step: "v2",
// the count, then per entry its name, index, metric-saved flag, metric,
// automatic-metric flag, the IPv4 server count and servers, the IPv6
// server count and servers, each on a line ending in LF. An empty list
// deletes the file. False when the file cannot be written.
bool SaveDnsBackup(const std::vector<DnsBackupEntry>& entries);

// The entries of the file; true when it gave at least one. Only a whole,
// well-formed file within the bounds is taken, in the layout above or in
// the layout "v1" of earlier builds (with a DHCP flag after the index, one
// list of IPv4 servers, kept only when that flag is 0); servers listed twice
// count once. A file with another first line is logged and moved aside
// under a name of its own (SetAsideUnknownStateFile); any other that cannot
// be taken is logged and set aside, whole, for a person to look at.
bool LoadDnsBackup(std::vector<DnsBackupEntry>* out);

// Removes the file when it is there; errors are ignored.
void DeleteDnsBackupFile();

}  // namespace norvane
