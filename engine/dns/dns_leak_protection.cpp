#include "engine/dns/dns_leak_protection.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "engine/dns/adapter_dns.h"
#include "engine/network/ip_tables.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"
#include "engine/unicode_text.h"
#include "platform/dnsapi.h"
#include "platform/module.h"

namespace norvane {

std::mutex g_dnsStateMutex;

namespace {

constexpr std::uint32_t kRestoreTimeoutMs = 1500;
constexpr std::uint32_t kRestoreIpv6TimeoutMs = 1200;
constexpr std::uint32_t kFlushTimeoutMs = 1500;

// An adapter netsh can name, disabled ones included: netsh sets their DNS
// all the same.
struct PresentAdapter {
  std::uint32_t ifIndex = 0;
  std::uint64_t luid = 0;
};

std::map<std::string, PresentAdapter> PresentAdapters() {
  const AdapterList list = AdapterList::Read(
      platform::kAfUnspec, platform::kGaaFlagIncludeAllInterfaces | platform::kGaaFlagSkipAnycast |
                               platform::kGaaFlagSkipMulticast | platform::kGaaFlagSkipDnsServer);
  std::map<std::string, PresentAdapter> adapters;
  for (const auto* adapter = list.First(); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->FriendlyName != nullptr) {
      adapters[WideToUtf8(adapter->FriendlyName)] = {adapter->IfIndex, adapter->Luid};
    }
  }
  return adapters;
}

// Whether this session has logged the entries kept for adapters that are
// not there. Guarded by g_dnsStateMutex.
bool g_absentAdaptersLogged = false;

// An entry kept for later, and whether its adapter is absent.
struct KeptEntry {
  DnsBackupEntry entry;
  bool absent = false;
};

// The entries in the order they were saved, without the oldest of those
// for absent adapters beyond kMaxAbsentDnsBackupEntries.
std::vector<DnsBackupEntry> WithinAbsentBound(std::vector<KeptEntry> kept, std::size_t absent) {
  std::size_t toDrop =
      absent > kMaxAbsentDnsBackupEntries ? absent - kMaxAbsentDnsBackupEntries : 0;
  if (toDrop != 0) {
    WriteTunnelLog("dns-leak: " + std::to_string(toDrop) +
                   " DNS backup entry(ies) of absent adapters dropped, oldest first (at most " +
                   std::to_string(kMaxAbsentDnsBackupEntries) + " are kept)");
  }
  std::vector<DnsBackupEntry> entries;
  for (KeptEntry& item : kept) {
    if (item.absent && toDrop != 0) {
      --toDrop;
      continue;
    }
    entries.push_back(std::move(item.entry));
  }
  return entries;
}

bool HasSavedMetric(const DnsBackupEntry& entry) {
  return entry.metric_saved && entry.if_index != 0;
}

void PutMetricBack(const DnsBackupEntry& entry, std::uint32_t ifIndex) {
  if (!HasSavedMetric(entry)) return;
  if (const std::optional<platform::MibIpInterfaceRow> row = ReadIpv4Interface(ifIndex)) {
    WriteInterfaceMetric(*row, entry.use_automatic_metric, entry.metric);
  }
}

bool MetricIsBack(const DnsBackupEntry& entry, std::uint32_t ifIndex) {
  if (!HasSavedMetric(entry)) return true;
  const std::optional<platform::MibIpInterfaceRow> row = ReadIpv4Interface(ifIndex);
  return row && row->UseAutomaticMetric == entry.use_automatic_metric &&
         (entry.use_automatic_metric || row->Metric == entry.metric);
}

// Configures the family's servers by hand, or none, so that DHCP or the
// network gives them; true when every command succeeded.
bool PutServersBack(bool ipv6, const std::string& name, const std::vector<std::string>& servers) {
  const std::uint32_t timeout = ipv6 ? kRestoreIpv6TimeoutMs : kRestoreTimeoutMs;
  if (servers.empty()) return RunHiddenCommand(DhcpDnsCommand(ipv6, name), timeout, true);
  bool done = RunHiddenCommand(SetStaticDnsCommand(ipv6, name, servers[0]), timeout, true);
  for (std::size_t i = 1; i < servers.size(); ++i) {
    done &= RunHiddenCommand(AddDnsCommand(ipv6, name, servers[i], i + 1), timeout, true);
  }
  return done;
}

// Whether the adapter shows the family's servers as they were saved; by the
// commands' result when its setting cannot be read.
bool ServersAreBack(const PresentAdapter& adapter, bool ipv6, const std::vector<std::string>& saved,
                    bool commandsSucceeded) {
  const std::optional<std::vector<std::string>> now = HandSetDnsServers(adapter.luid, ipv6);
  return now ? *now == saved : commandsSucceeded;
}

// Every step runs, whatever the one before gave; true when the IPv4 servers
// and the metric are back.
bool PutBack(const DnsBackupEntry& entry, const PresentAdapter& adapter) {
  const std::string& name = entry.friendly_name;
  PutMetricBack(entry, adapter.ifIndex);
  const bool ipv4 = PutServersBack(false, name, entry.dns_servers);
  const bool ipv6 = PutServersBack(true, name, entry.ipv6_dns_servers);
  if (!ServersAreBack(adapter, true, entry.ipv6_dns_servers, ipv6)) {
    WriteTunnelLog("dns-leak: IPv6 DNS on " + name + " not restored");
  }
  return ServersAreBack(adapter, false, entry.dns_servers, ipv4) &&
         MetricIsBack(entry, adapter.ifIndex);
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

std::vector<DnsBackupEntry> RestoreAdapterDns(const std::vector<DnsBackupEntry>& entries) {
  const std::map<std::string, PresentAdapter> adapters = PresentAdapters();
  std::vector<KeptEntry> kept;
  std::size_t absent = 0;
  for (const DnsBackupEntry& entry : entries) {
    const auto adapter = adapters.find(entry.friendly_name);
    if (adapter == adapters.end()) {
      // Kept for when the adapter is plugged in again.
      ++absent;
      kept.push_back({entry, true});
    } else if (PutBack(entry, adapter->second)) {
      WriteTunnelLog("dns-leak: restored DNS on " + entry.friendly_name);
    } else {
      WriteTunnelLog("dns-leak: restoring DNS on " + entry.friendly_name +
                     " failed; its backup is kept");
      kept.push_back({entry, false});
    }
  }
  if (absent != 0 && !g_absentAdaptersLogged) {
    WriteTunnelLog("dns-leak: " + std::to_string(absent) +
                   " DNS backup entry(ies) not restored (no such adapter); kept");
    g_absentAdaptersLogged = true;
  }
  FlushDns();
  return WithinAbsentBound(std::move(kept), absent);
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
  g_absentAdaptersLogged = false;
  std::vector<DnsBackupEntry> pending;
  if (!LoadDnsBackup(&pending)) return;
  WriteTunnelLog("dns-leak: restoring DNS left behind by an earlier session from disk backup");
  RestoreDnsBackup(pending);
}

}  // namespace norvane
