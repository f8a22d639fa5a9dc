/*
 * Keeps DnsBackupEntry lists in a text file with one field per line in the product data folder.
 * SaveDnsBackup turns the list into text with Encode and hands it to WriteMachineStateFile.
 * LoadDnsBackup reads the file back through ReadMachineStateFile and checks its first line. It
 * then parses the text with a StateFileReader, choosing ReadEntry or ReadEarlierEntry by that
 * line. Every count is checked against the bounds before it is used, and every name and server is
 * validated as it is read, so a loaded entry meets the same rules as a stored one.
 */
#include "engine/dns/dns_backup_file.h"

#include <string_view>

#include "engine/dns/adapter_dns.h"
#include "engine/dns/state_file.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/shell.h"

namespace norvane {

namespace {

// The layout Encode writes; kEarlierVersionLine is only ever read.
constexpr char kVersionLine[] = "v2";
// The layout of earlier builds, still read.
constexpr char kEarlierVersionLine[] = "v1";
constexpr wchar_t kFallbackFolder[] = L"C:\\ProgramData";
// The file as the log names it.
constexpr char kWhat[] = "dns-leak: DNS backup";

void AppendLine(std::string& text, std::string_view line) {
  text.append(line);
  text += '\n';
}

void AppendNumber(std::string& text, std::uint64_t number) {
  AppendLine(text, std::to_string(number));
}

void AppendServers(std::string& text, const std::vector<std::string>& servers) {
  AppendNumber(text, servers.size());
  for (const std::string& server : servers) AppendLine(text, server);
}

// For one entry named Wi-Fi at index 12, with the metric not saved, metric 0, automatic metric on,
// one IPv4 server and no IPv6 ones, the lines are: v2, 1, Wi-Fi, 12, 0, 0, 1, 1, the server, 0.
std::string Encode(const std::vector<DnsBackupEntry>& entries) {
  std::string text;
  AppendLine(text, kVersionLine);
  AppendNumber(text, entries.size());
  for (const DnsBackupEntry& entry : entries) {
    AppendLine(text, entry.friendly_name);
    AppendNumber(text, entry.if_index);
    AppendNumber(text, entry.metric_saved ? 1 : 0);
    AppendNumber(text, entry.metric);
    AppendNumber(text, entry.use_automatic_metric ? 1 : 0);
    AppendServers(text, entry.dns_servers);
    AppendServers(text, entry.ipv6_dns_servers);
  }
  return text;
}

// The bound also makes the refusal reason: 16 gives "more than 16 items".
bool ReadCount(StateFileReader& reader, std::size_t max, std::uint64_t* count) {
  return reader.Number(max, count, "more than " + std::to_string(max) + " items");
}

bool ReadName(StateFileReader& reader, std::string* name) {
  std::string_view line;
  if (!reader.Line(&line)) return false;
  // Checking here keeps a name read from the file off a netsh command line unless it fits between
  // the quotes; an empty line is refused too.
  if (!IsSafeAdapterName(std::string(line))) return reader.Fail("no adapter name netsh can take");
  *name = line;
  return true;
}

bool ReadServers(StateFileReader& reader, bool ipv6, std::vector<std::string>* servers) {
  std::uint64_t count = 0;
  if (!ReadCount(reader, kMaxDnsServersPerFamily, &count)) return false;
  std::vector<std::string> listed;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view line;
    if (!reader.Line(&line)) return false;
    if (!IsCanonicalServer(std::string(line), ipv6)) {
      return reader.Fail(ipv6 ? "not an IPv6 address" : "not an IPv4 address");
    }
    listed.emplace_back(line);
  }
  *servers = WithoutRepeats(listed);
  return true;
}

bool ReadEarlierEntry(StateFileReader& reader, DnsBackupEntry* entry) {
  bool dhcp = false;
  std::vector<std::string> servers;
  // The v1 order is name, index, DHCP flag, metric-saved flag, metric, automatic flag, then IPv4
  // servers; ipv6_dns_servers stays empty.
  if (!ReadName(reader, &entry->friendly_name) || !reader.Number(&entry->if_index) ||
      !reader.Flag(&dhcp) || !reader.Flag(&entry->metric_saved) || !reader.Number(&entry->metric) ||
      !reader.Flag(&entry->use_automatic_metric) || !ReadServers(reader, false, &servers)) {
    return false;
  }
  // Those builds saved the servers in use and put a DHCP adapter's back on
  // DHCP.
  if (!dhcp) entry->dns_servers = std::move(servers);
  return true;
}

bool ReadEntry(StateFileReader& reader, DnsBackupEntry* entry) {
  // The && chain stops at the first bad field; ReadEntries then throws the half-filled entry away.
  return ReadName(reader, &entry->friendly_name) && reader.Number(&entry->if_index) &&
         reader.Flag(&entry->metric_saved) && reader.Number(&entry->metric) &&
         reader.Flag(&entry->use_automatic_metric) &&
         ReadServers(reader, false, &entry->dns_servers) &&
         ReadServers(reader, true, &entry->ipv6_dns_servers);
}

// The entries of a file whose first line is `version`; the reason it is
// refused, empty when it is taken.
std::string ReadEntries(std::string_view text, std::string_view version,
                        std::vector<DnsBackupEntry>* out) {
  StateFileReader reader(text);
  std::string_view line;
  std::uint64_t count = 0;
  // LoadDnsBackup has already checked the version line, so it is only skipped here.
  if (!reader.Line(&line) || !ReadCount(reader, kMaxDnsBackupEntries, &count)) {
    return reader.Error();
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    DnsBackupEntry entry;
    const bool read =
        version == kVersionLine ? ReadEntry(reader, &entry) : ReadEarlierEntry(reader, &entry);
    if (!read) return reader.Error();
    out->push_back(std::move(entry));
  }
  // End refuses any text left after the last entry.
  return reader.End() ? std::string() : reader.Error();
}

}  // namespace

bool FitsDnsBackup(const DnsBackupEntry& entry, std::size_t stored) {
  // With stored below kMaxDnsBackupEntries, adding this entry leaves the file at that bound at
  // most.
  return stored < kMaxDnsBackupEntries && entry.dns_servers.size() <= kMaxDnsServersPerFamily &&
         entry.ipv6_dns_servers.size() <= kMaxDnsServersPerFamily;
}

std::wstring ProductDataFolder() {
  wchar_t folder[platform::kMaxPath] = {};
  const platform::HResult result = platform::SHGetFolderPathW(platform::kCsidlCommonAppdata,
                                                              platform::kShgfpTypeCurrent, folder);
  // A negative HRESULT means failure, and the fallback folder is used then.
  return (result < 0 ? std::wstring(kFallbackFolder) : std::wstring(folder)) + L"\\Norvane";
}

std::wstring DnsBackupPath() {
  // The file name stays the same whichever layout the file holds.
  return ProductDataFolder() + L"\\dns_restore.v1";
}

bool SaveDnsBackup(const std::vector<DnsBackupEntry>& entries) {
  // With nothing to keep, the file is deleted and true is returned whether or not the delete
  // worked.
  if (entries.empty()) {
    DeleteDnsBackupFile();
    return true;
  }
  switch (WriteMachineStateFile(DnsBackupPath(), Encode(entries))) {
    case StateFileWrite::kNotOpened:
      WriteTunnelLog("dns-leak: failed to open DNS backup for write");
      return false;
    case StateFileWrite::kFailed:
      WriteTunnelLog("dns-leak: exception persisting DNS backup");
      return false;
    case StateFileWrite::kWritten:
      break;
  }
  WriteTunnelLog("dns-leak: persisted " + std::to_string(entries.size()) +
                 " adapter DNS backup(s) to disk");
  return true;
}

bool LoadDnsBackup(std::vector<DnsBackupEntry>* out) {
  // Cleared first so that every false return leaves the caller an empty list; entries are moved in
  // only after the whole file has parsed. A well-formed file with a count of 0 also gives false.
  out->clear();
  const std::wstring path = DnsBackupPath();
  std::string text;
  if (!ReadMachineStateFile(path, kMaxDnsBackupBytes, kWhat, &text)) return false;
  const std::string_view version = FirstLine(text);
  if (version != kVersionLine && version != kEarlierVersionLine) {
    // What a later build saved must outlive this build's fresh backup.
    SetAsideUnknownStateFile(path, "dns-leak: unknown DNS backup version");
    return false;
  }
  std::vector<DnsBackupEntry> entries;
  if (const std::string refusal = ReadEntries(text, version, &entries); !refusal.empty()) {
    RefuseStateFile(path, kWhat, refusal);
    return false;
  }
  *out = std::move(entries);
  return !out->empty();
}

void DeleteDnsBackupFile() {
  platform::DeleteFileW(DnsBackupPath());
}

}  // namespace norvane
