#include "engine/dns/dns_leak_protection.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/adapter/wintun_names.h"
#include "engine/dns/adapter_dns.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"
#include "platform/dnsapi.h"
#include "platform/module.h"

std::mutex g_dnsStateMutex;

namespace {

constexpr std::uint32_t kRestoreTimeoutMs = 1500;
constexpr std::uint32_t kRestoreIpv6TimeoutMs = 1200;
constexpr std::uint32_t kFlushTimeoutMs = 1500;

// The interface index of every adapter by its friendly name, disabled ones
// included: netsh sets their DNS all the same.
std::map<std::string, std::uint32_t> AdapterIndexes() {
  const AdapterList list =
      AdapterList::Read(platform::kGaaFlagIncludeAllInterfaces | platform::kGaaFlagSkipAnycast |
                        platform::kGaaFlagSkipMulticast | platform::kGaaFlagSkipDnsServer);
  std::map<std::string, std::uint32_t> indexes;
  for (const auto* adapter = list.First(); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->FriendlyName != nullptr)
      indexes[WideToUtf8(adapter->FriendlyName)] = adapter->IfIndex;
  }
  return indexes;
}

// Why the entry must never reach a command line; empty when it may. The
// apply writes neither such a name nor such a server, so the entry was
// planted or damaged.
std::string Refusal(const DnsBackupEntry& entry) {
  // The name itself is not logged: it could hold line breaks.
  if (!IsSafeAdapterName(entry.friendly_name)) return "an adapter name unsafe for netsh";
  for (const std::string& server : entry.dns_servers) {
    if (!IsCanonicalIpv4(server)) return "a saved server that is not an IPv4 address";
  }
  return {};
}

// Every step runs, whatever the one before gave; true when all succeeded.
bool PutBack(const DnsBackupEntry& entry, std::uint32_t ifIndex) {
  const std::string& name = entry.friendly_name;
  bool done = true;
  if (entry.metric_saved && entry.if_index != 0) {
    const std::optional<platform::MibIpInterfaceRow> row = ReadIpv4Interface(ifIndex);
    done = row && WriteInterfaceMetric(*row, entry.use_automatic_metric, entry.metric);
  }
  if (entry.dhcp || entry.dns_servers.empty()) {
    done &= RunHiddenCommand(DhcpDnsCommand(false, name), kRestoreTimeoutMs, true);
  } else {
    done &=
        RunHiddenCommand(SetStaticDnsCommand(name, entry.dns_servers[0]), kRestoreTimeoutMs, true);
    for (std::size_t i = 1; i < entry.dns_servers.size(); ++i) {
      done &= RunHiddenCommand(AddDnsCommand(name, entry.dns_servers[i], i + 1), kRestoreTimeoutMs,
                               true);
    }
  }
  done &= RunHiddenCommand(DhcpDnsCommand(true, name), kRestoreIpv6TimeoutMs, true);
  return done;
}

// Restore threads started and not yet ended.
class RestoreThreads {
 public:
  void Begin() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  void End() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) ended_.notify_all();
  }
  void WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

// Never destroyed: a restore thread may end after static destruction began.
RestoreThreads& Threads() {
  static RestoreThreads& threads = *new RestoreThreads;
  return threads;
}

}  // namespace

bool IsSafeAdapterName(const std::string& name) {
  if (name.empty() || name.back() == '\\') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '%' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool IsCanonicalIpv4(const std::string& text) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (at == text.size() || text[at++] != '.')) return false;
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return at == text.size();
}

std::vector<DnsBackupEntry> RestoreAdapterDns(const std::vector<DnsBackupEntry>& entries) {
  const std::map<std::string, std::uint32_t> adapters = AdapterIndexes();
  std::vector<DnsBackupEntry> kept;
  for (const DnsBackupEntry& entry : entries) {
    // A refused entry is dropped: it can never be put back, and kept it
    // would stand for the adapter of that name at the next apply, which
    // would then not save the adapter's own settings.
    if (const std::string refusal = Refusal(entry); !refusal.empty()) {
      WriteTunnelLog("dns-leak: DNS backup entry refused (" + refusal + "); it is dropped");
    } else if (adapters.count(entry.friendly_name) == 0) {
      WriteTunnelLog("dns-leak: DNS backup entry not restored (no such adapter); it is kept");
      kept.push_back(entry);
    } else if (PutBack(entry, adapters.at(entry.friendly_name))) {
      WriteTunnelLog("dns-leak: restored DNS on " + entry.friendly_name);
    } else {
      WriteTunnelLog("dns-leak: restoring DNS on " + entry.friendly_name +
                     " failed; its backup is kept");
      kept.push_back(entry);
    }
  }
  FlushDns();
  return kept;
}

std::vector<DnsBackupEntry> RestoreDnsBackup(const std::vector<DnsBackupEntry>& entries) {
  std::vector<DnsBackupEntry> kept = RestoreAdapterDns(entries);
  SaveDnsBackup(kept);
  return kept;
}

void FlushDns() {
  if (const platform::UniqueModule dnsapi(platform::LoadLibraryW(platform::kDnsapiLibraryName));
      dnsapi.Holds()) {
    const auto flush = reinterpret_cast<platform::DnsFlushResolverCacheFunc*>(
        platform::GetProcAddress(dnsapi.Get(), platform::kDnsFlushResolverCacheName));
    if (flush != nullptr) flush();
  }
  RunHiddenCommand("ipconfig /flushdns", kFlushTimeoutMs, false);
}

void DnsRestoreThreadProc(std::vector<DnsBackupEntry> entries) {
  const std::lock_guard<std::mutex> lock(g_dnsStateMutex);
  RestoreDnsBackup(entries);
}

void StartDnsRestoreThread(std::vector<DnsBackupEntry> entries) {
  if (entries.empty()) return;
  Threads().Begin();
  // Shared, so that the list is still here when the thread cannot start.
  const auto list = std::make_shared<std::vector<DnsBackupEntry>>(std::move(entries));
  try {
    std::thread([list] {
      DnsRestoreThreadProc(std::move(*list));
      Threads().End();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the restore runs here: it must not be lost.
    DnsRestoreThreadProc(std::move(*list));
    Threads().End();
  }
}

void WaitForDnsRestoreThreads() {
  Threads().WaitForAll();
}

void RecoverDnsBackupBeforeConnect() {
  WaitForDnsRestoreThreads();
  const std::lock_guard<std::mutex> lock(g_dnsStateMutex);
  std::vector<DnsBackupEntry> pending;
  if (!LoadDnsBackup(&pending)) return;
  WriteTunnelLog("dns-leak: restoring DNS left behind by an earlier session from disk backup");
  RestoreDnsBackup(pending);
}
