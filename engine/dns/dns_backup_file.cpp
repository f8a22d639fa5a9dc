#include "engine/dns/dns_backup_file.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/shell.h"

namespace {

constexpr char kVersionLine[] = "v1";
constexpr wchar_t kFallbackFolder[] = L"C:\\ProgramData";

void WriteEntry(std::ostream& out, const DnsBackupEntry& entry) {
  out << entry.friendly_name << '\n'
      << entry.if_index << '\n'
      << (entry.dhcp ? 1 : 0) << '\n'
      << (entry.metric_saved ? 1 : 0) << '\n'
      << entry.metric << '\n'
      << (entry.use_automatic_metric ? 1 : 0) << '\n'
      << entry.dns_servers.size() << '\n';
  for (const std::string& server : entry.dns_servers) out << server << '\n';
}

// A decimal number that fits the field; the field keeps its value when the
// read fails.
template <class Number>
bool ReadNumber(std::istream& in, Number* field) {
  std::uint64_t value = 0;
  if (!(in >> value) || value > std::numeric_limits<Number>::max()) return false;
  *field = static_cast<Number>(value);
  return true;
}

bool ReadFlag(std::istream& in, bool* flag) {
  std::uint64_t value = 0;
  if (!ReadNumber(in, &value)) return false;
  *flag = value != 0;
  return true;
}

void SkipLine(std::istream& in) {
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

// Reads one entry's fields after its name, up to the first that fails;
// false once the data runs out or does not parse.
bool ReadEntryBody(std::istream& in, DnsBackupEntry* entry) {
  std::uint64_t servers = 0;
  if (!ReadNumber(in, &entry->if_index) || !ReadFlag(in, &entry->dhcp) ||
      !ReadFlag(in, &entry->metric_saved) || !ReadNumber(in, &entry->metric) ||
      !ReadFlag(in, &entry->use_automatic_metric) || !ReadNumber(in, &servers)) {
    return false;
  }
  SkipLine(in);
  for (std::uint64_t i = 0; i < servers; ++i) {
    std::string server;
    if (!std::getline(in, server)) return false;
    if (!server.empty()) entry->dns_servers.push_back(server);
  }
  return true;
}

void ReadEntries(std::istream& in, std::vector<DnsBackupEntry>* out) {
  std::uint64_t count = 0;
  if (!ReadNumber(in, &count)) return;
  SkipLine(in);
  for (std::uint64_t i = 0; i < count; ++i) {
    DnsBackupEntry entry;
    if (!std::getline(in, entry.friendly_name)) return;
    const bool complete = ReadEntryBody(in, &entry);
    if (!entry.friendly_name.empty()) out->push_back(std::move(entry));
    if (!complete) return;
  }
}

enum class Written { kWhole, kNotOpened, kShort };

// The list goes to a file of its own that then replaces the backup in one
// step: the backup is rewritten after every adapter, and a crash or a short
// write must not leave it empty or cut.
Written WriteBackup(const std::filesystem::path& path, const std::vector<DnsBackupEntry>& entries) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return Written::kNotOpened;
  file << kVersionLine << '\n' << entries.size() << '\n';
  for (const DnsBackupEntry& entry : entries) WriteEntry(file, entry);
  return file.flush() ? Written::kWhole : Written::kShort;
}

}  // namespace

std::wstring ProductDataFolder() {
  wchar_t folder[platform::kMaxPath] = {};
  const platform::HResult result = platform::SHGetFolderPathW(platform::kCsidlCommonAppdata,
                                                              platform::kShgfpTypeCurrent, folder);
  return (result < 0 ? std::wstring(kFallbackFolder) : std::wstring(folder)) + L"\\Norvane";
}

std::wstring DnsBackupPath() {
  return ProductDataFolder() + L"\\dns_restore.v1";
}

bool SaveDnsBackup(const std::vector<DnsBackupEntry>& entries) {
  if (entries.empty()) {
    DeleteDnsBackupFile();
    return true;
  }
  try {
    const std::filesystem::path path = platform::HostPath(DnsBackupPath());
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::path written = path;
    written += ".new";
    switch (WriteBackup(written, entries)) {
      case Written::kNotOpened:
        WriteTunnelLog("dns-leak: failed to open DNS backup for write");
        return false;
      case Written::kShort:
        WriteTunnelLog("dns-leak: exception persisting DNS backup");
        return false;
      case Written::kWhole:
        break;
    }
    std::filesystem::rename(written, path);
    WriteTunnelLog("dns-leak: persisted " + std::to_string(entries.size()) +
                   " adapter DNS backup(s) to disk");
    return true;
  } catch (const std::exception&) {
    WriteTunnelLog("dns-leak: exception persisting DNS backup");
    return false;
  }
}

bool LoadDnsBackup(std::vector<DnsBackupEntry>* out) {
  out->clear();
  try {
    const std::filesystem::path path = platform::HostPath(DnsBackupPath());
    if (!std::filesystem::exists(path)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string version;
    std::getline(file, version);
    if (version != kVersionLine) {
      WriteTunnelLog("dns-leak: unknown DNS backup version");
      return false;
    }
    ReadEntries(file, out);
    return !out->empty();
  } catch (const std::exception&) {
    out->clear();
    return false;
  }
}

void DeleteDnsBackupFile() {
  platform::DeleteFileW(DnsBackupPath());
}
