// VpnService's DNS leak protection: the apply and the hand-over of the saved
// settings to a restore thread.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine/adapter/wintun_names.h"
#include "engine/dns/adapter_dns.h"
#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/network/ip_tables.h"
#include "engine/process/hidden_command.h"
#include "engine/tunnel_log.h"
#include "engine/unicode_text.h"
#include "engine/vpn_service.h"
#include "platform/winsock.h"

namespace norvane {

namespace {

constexpr char kNeutralServer[] = "127.0.0.1";
constexpr std::uint32_t kNeutralMetric = 5000;
constexpr std::uint32_t kNeutralizeTimeoutMs = 1500;
constexpr std::uint32_t kTunnelTimeoutMs = 2500;
constexpr std::size_t kMaxTunnelServers = 3;
const std::vector<std::string> kDefaultTunnelServers = {"9.9.9.9", "149.112.112.112"};

bool IsActive(const platform::IpAdapterAddresses& adapter) {
  return adapter.FriendlyName != nullptr && adapter.IfType != platform::kIfTypeSoftwareLoopback &&
         adapter.OperStatus == platform::kIfOperStatusUp;
}

// The IPv4 servers the adapter uses, as the adapter list gives them.
std::vector<std::string> Ipv4ServersInUse(const platform::IpAdapterAddresses& adapter) {
  std::vector<std::string> servers;
  for (const auto* server = adapter.FirstDnsServerAddress; server != nullptr;
       server = server->Next) {
    const platform::Sockaddr* address = server->Address.lpSockaddr;
    if (address == nullptr || address->sa_family != platform::kAfInet) continue;
    char text[platform::kInetAddrStrLen] = {};
    const auto* ipv4 = reinterpret_cast<const platform::SockaddrIn*>(address);
    if (platform::inet_ntop(platform::kAfInet, &ipv4->sin_addr, text, sizeof text) == nullptr) {
      continue;
    }
    const std::string dotted = text;
    if (!dotted.empty() && dotted != "0.0.0.0") servers.push_back(dotted);
  }
  return WithoutRepeats(servers);
}

DnsBackupEntry SettingsOf(const platform::IpAdapterAddresses& adapter, const std::string& name,
                          const std::optional<platform::MibIpInterfaceRow>& row) {
  DnsBackupEntry entry;
  entry.friendly_name = name;
  entry.if_index = adapter.IfIndex;
  // Without the setting, a DHCP adapter is taken to get its IPv4 servers
  // from DHCP, any other to have them configured by hand, and IPv6 servers
  // to come from the network.
  if (const auto ipv4 = HandSetDnsServers(adapter.Luid, false)) {
    entry.dns_servers = *ipv4;
  } else {
    WriteTunnelLog("dns-leak: DNS settings of " + name +
                   " unreadable; its IPv4 servers are judged by its DHCP flag");
    if ((adapter.Flags & platform::kIpAdapterDhcpEnabled) == 0) {
      entry.dns_servers = Ipv4ServersInUse(adapter);
    }
  }
  entry.ipv6_dns_servers = HandSetDnsServers(adapter.Luid, true).value_or(entry.ipv6_dns_servers);
  if (row) {
    entry.metric_saved = true;
    entry.metric = row->Metric;
    entry.use_automatic_metric = row->UseAutomaticMetric;
  }
  return entry;
}

// The backup of the adapter that a recovery could not put back: its
// settings now are the protection's, not its own.
const DnsBackupEntry* PendingBackupOf(const std::vector<DnsBackupEntry>& backups,
                                      const std::string& name) {
  const auto found = std::find_if(backups.begin(), backups.end(), [&](const DnsBackupEntry& entry) {
    return entry.friendly_name == name;
  });
  return found == backups.end() ? nullptr : &*found;
}

// Saves the adapter's settings, in backups and on disk, before it changes
// anything, so that a crash at any later point leaves them in the file;
// then points its DNS at 127.0.0.1 and raises its metric.
void Neutralize(const platform::IpAdapterAddresses& adapter, std::vector<DnsBackupEntry>& backups) {
  const std::string name = WideToUtf8(adapter.FriendlyName);
  if (name.empty()) return;
  if (!IsSafeAdapterName(name)) {
    WriteTunnelLog("dns-leak: adapter with a name unsafe for netsh left as it is");
    return;
  }
  const std::optional<platform::MibIpInterfaceRow> row = ReadIpv4Interface(adapter.IfIndex);
  const DnsBackupEntry* saved = PendingBackupOf(backups, name);
  if (saved == nullptr) {
    DnsBackupEntry entry = SettingsOf(adapter, name, row);
    if (!FitsDnsBackup(entry, backups.size())) {
      WriteTunnelLog("dns-leak: adapter beyond what the DNS backup holds left as it is");
      return;
    }
    backups.push_back(std::move(entry));
    saved = &backups.back();
    SaveDnsBackup(backups);
  }
  if (row && WriteInterfaceMetric(*row, false, kNeutralMetric)) {
    WriteTunnelLog("dns-leak: raised metric on " + name);
  }
  RunHiddenCommand(DeleteDnsCommand(false, name), kNeutralizeTimeoutMs, false);
  RunHiddenCommand(DeleteDnsCommand(true, name), kNeutralizeTimeoutMs, false);
  RunHiddenCommand(SetStaticDnsCommand(false, name, kNeutralServer), kNeutralizeTimeoutMs, true);
  WriteTunnelLog("dns-leak: neutralized DNS on " + name + " (" +
                 std::to_string(saved->dns_servers.size()) + " v4 server(s) saved)");
}

// Neutralises every active adapter but the tunnel; the tunnel's LUID (the
// last one listed), 0 when there is none.
std::uint64_t NeutralizeAdapters(std::vector<DnsBackupEntry>& backups) {
  TableRead outcome = TableRead::kRead;
  const AdapterList list =
      AdapterList::Read(platform::kAfUnspec,
                        platform::kGaaFlagSkipAnycast | platform::kGaaFlagSkipMulticast, &outcome);
  if (outcome == TableRead::kSizeQueryFailed) {
    WriteTunnelLog("dns-leak: GetAdaptersAddresses size failed");
  }
  std::uint64_t tunnelLuid = 0;
  for (const auto* adapter = list.First(); adapter != nullptr; adapter = adapter->Next) {
    if (!IsActive(*adapter)) continue;
    if (IsNorvaneAdapterName(adapter->FriendlyName)) {
      tunnelLuid = adapter->Luid;
      continue;
    }
    Neutralize(*adapter, backups);
  }
  return tunnelLuid;
}

void SetTunnelDns(const std::string& tunnelName, const std::vector<std::string>& servers) {
  if (!IsSafeAdapterName(tunnelName)) {
    WriteTunnelLog("dns-leak: tunnel adapter name unsafe for netsh; its DNS is not set");
    return;
  }
  RunHiddenCommand(SetStaticDnsCommand(false, tunnelName, servers[0]), kTunnelTimeoutMs, true);
  for (std::size_t i = 1; i < std::min(servers.size(), kMaxTunnelServers); ++i) {
    RunHiddenCommand(AddDnsCommand(false, tunnelName, servers[i], i + 1), kTunnelTimeoutMs, true);
  }
  RunHiddenCommand(DeleteDnsCommand(true, tunnelName), kNeutralizeTimeoutMs, false);
}

}  // namespace

void VpnService::ApplyDnsLeakProtection(const std::string& tunnelName) {
  const std::lock_guard<std::mutex> lock(g_dnsStateMutex);
  RecoverPendingDnsBackup();
  const std::uint64_t tunnelLuid = NeutralizeAdapters(dns_backups_);
  // Nothing to keep: a file the recovery could not read goes as well.
  if (dns_backups_.empty()) DeleteDnsBackupFile();

  const std::vector<std::string>& servers =
      custom_dns_servers_.empty() ? kDefaultTunnelServers : custom_dns_servers_;
  SetTunnelDns(tunnelName, servers);
  DisableSmhnrForSession();
  if (tunnelLuid != 0) {
    DnsGuard::Instance().Install(tunnelLuid);
  } else {
    WriteTunnelLog("dns-leak: WARNING Norvane LUID missing \u2014 WFP DNS guard skipped");
  }
  FlushDns();
  WriteTunnelLog("dns-leak: Norvane OS DNS set to " + servers[0] +
                 (servers.size() >= 2 ? " / " + servers[1] : ""));
}

void VpnService::RecoverPendingDnsBackup() {
  DnsGuard::Instance().Remove();
  RestoreSmhnrPolicy();
  if (!dns_backups_.empty()) {
    dns_backups_ = RestoreDnsBackup(dns_backups_);
    return;
  }
  std::vector<DnsBackupEntry> pending;
  if (LoadDnsBackup(&pending)) {
    dns_backups_ = RestoreDnsBackup(pending);
  } else {
    FlushDns();
  }
}

void VpnService::RestoreAdapterDnsInBackground() {
  StartDnsRestoreThread(std::move(dns_backups_));
  dns_backups_.clear();
}

}  // namespace norvane
