/*
 * Builds the simulated machine that the DNS leak tests share, and gives them ways to read it the
 * way the service's changes leave it. The constructor runs as an elevated user. It adds a Wi-Fi
 * adapter with three servers set by hand and metric 35, an unplugged DHCP "Ethernet 3", and a
 * connected WinTUN tunnel. It then registers kResolvableName, creates the DNS client policy key
 * and clears the tunnel log. Resolve goes through the Winsock-style resolver rather than sim
 * state, so it sees the WFP guard's effect. SessionSnapshot and SessionDiff set aside what a
 * finished session may rightly leave, so a full round trip compares as equal.
 */
#include "tests/engine/dns/dns_machine.h"

#include <gtest/gtest.h>

#include "platform/sim/dns_client.h"
#include "platform/sim/identity.h"
#include "platform/sim/processes.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/winsock.h"
#include "tests/support/child_run.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {

namespace sim = platform::sim;

namespace {

// This log is removed at construction and after each TakeLog, so every read sees only newer lines.
constexpr wchar_t kTunnelLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

sim::Ipv4Address Ip(const char* text) {
  return *sim::ParseIpv4(text);
}

// Matches by prefix, so a numbered tunnel such as "Norvane 2" also counts.
bool IsTunnel(const sim::Adapter& adapter) {
  return adapter.friendlyName.rfind(kTunnelName, 0) == 0;
}

}  // namespace

DnsMachine::DnsMachine() {
  // The identity is set first, so the changes below and the tests' applies run as
  // sim::kElevatedUser.
  sim::SetCurrentIdentity(sim::kElevatedUser);
  Change([](sim::Network& network) {
    sim::Adapter wifi;
    wifi.friendlyName = "Wi-Fi";
    wifi.description = "Intel(R) Wi-Fi 6 AX201 160MHz";
    wifi.ifType = sim::kWirelessType;
    wifi.ipv4Addresses = {{Ip("10.0.0.20"), 24}};
    wifi.ipv4DnsServers = {Ip("10.0.0.53"), Ip("10.0.0.54"), Ip("10.0.0.55")};
    const std::uint32_t wifiIndex = sim::AddAdapter(network, wifi);
    sim::SetInterfaceMetric(network, wifiIndex, 35);

    sim::Adapter unplugged;
    unplugged.friendlyName = "Ethernet 3";
    unplugged.description = "USB Ethernet";
    unplugged.connected = false;
    unplugged.dhcpEnabled = true;
    unplugged.dhcpIpv4DnsServers = {Ip("172.16.0.53")};
    sim::AddAdapter(network, unplugged);

    const std::uint32_t tunnel = sim::AddWintunAdapter(
        network, kTunnelName, "{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}", "Norvane WinTUN",
        "SWD\\Wintun\\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}", sim::Owner{});
    // A WinTUN adapter is added separately, so it is marked connected here to make it the active
    // tunnel.
    sim::SetAdapterConnected(network, sim::FindAdapterByIndex(network, tunnel)->luid, true);
  });
  sim::Transact([](sim::Transaction& transaction) {
    sim::SetHostAddresses(transaction.Get<sim::NameTable>(), kResolvableName,
                          {Ip(kResolvedAddress)},
                          {Ip("192.168.1.1"), Ip("9.9.9.9"), Ip("149.112.112.112")});
    transaction.Get<sim::Registry>().Create(sim::kDnsClientPolicyKey);
    return sim::kTransactionSucceeded;
  });
  Remove(kTunnelLog);
}

// An ASSERT inside a void helper returns only from Change, so the calling test goes on after a
// failed transaction, though the failure is still recorded.
void DnsMachine::Change(const std::function<void(sim::Network&)>& change) const {
  ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
              change(transaction.Get<sim::Network>());
              return sim::kTransactionSucceeded;
            }),
            sim::kTransactionSucceeded);
}

// A missing name records a failure and returns a default adapter, so callers can keep comparing
// without crashing.
sim::Adapter DnsMachine::Adapter(const std::string& name) const {
  sim::Network network = sim::Read<sim::Network>();
  const sim::Adapter* adapter = sim::FindAdapterByName(network, name);
  EXPECT_NE(adapter, nullptr) << name;
  return adapter != nullptr ? *adapter : sim::Adapter{};
}

// Lists the IPv4 servers in effect as sim::Ipv4DnsServersInUse computes them, not only the list
// set by hand, as text.
std::vector<std::string> DnsMachine::DnsServers(const std::string& name) const {
  std::vector<std::string> servers;
  for (const sim::Ipv4Address server : sim::Ipv4DnsServersInUse(Adapter(name))) {
    servers.push_back(sim::FormatIpv4(server));
  }
  return servers;
}

// Uses the Winsock-style resolver with IPv4 only, pairing startup and cleanup on every call. Any
// lookup failure returns an empty list, which the tests read as a blocked name.
std::vector<std::string> DnsMachine::Resolve(const std::string& name) const {
  platform::WsaData data;
  EXPECT_EQ(platform::WSAStartup(platform::kWinsockVersion22, &data), 0);
  platform::AddrInfo hints;
  hints.ai_family = platform::kAfInet;
  platform::AddrInfo* results = nullptr;
  std::vector<std::string> addresses;
  if (platform::getaddrinfo(name.c_str(), nullptr, &hints, &results) == 0) {
    for (const platform::AddrInfo* result = results; result != nullptr; result = result->ai_next) {
      const auto* address = reinterpret_cast<const platform::SockaddrIn*>(result->ai_addr);
      char text[platform::kInetAddrStrLen] = {};
      platform::inet_ntop(platform::kAfInet, &address->sin_addr, text, sizeof text);
      addresses.push_back(text);
    }
    platform::freeaddrinfo(results);
  }
  platform::WSACleanup();
  return addresses;
}

std::string DnsMachine::TakeLog() const {
  const std::string log = TunnelLogLines(*this);
  Remove(kTunnelLog);
  return log;
}

// The return value of LoadDnsBackup is ignored, so callers see only what it put into entries; it
// stays empty if nothing was added.
std::vector<DnsBackupEntry> DnsMachine::Backups() const {
  std::vector<DnsBackupEntry> entries;
  LoadDnsBackup(&entries);
  return entries;
}

// Builds the entry the service is expected to save for this adapter. It drops 0 IPv4 addresses and
// always marks the metric as saved.
DnsBackupEntry DnsMachine::BackupOf(const std::string& name) const {
  const sim::Adapter adapter = Adapter(name);
  DnsBackupEntry entry;
  entry.friendly_name = adapter.friendlyName;
  entry.if_index = adapter.ifIndex;
  for (const sim::Ipv4Address server : adapter.ipv4DnsServers) {
    if (server != 0) entry.dns_servers.push_back(sim::FormatIpv4(server));
  }
  for (const sim::Ipv6Address& server : adapter.ipv6DnsServers) {
    entry.ipv6_dns_servers.push_back(sim::FormatIpv6(server));
  }
  entry.metric_saved = true;
  entry.metric = adapter.ipv4Metric;
  entry.use_automatic_metric = adapter.automaticMetric;
  return entry;
}

MachineSnapshot SessionSnapshot() {
  MachineSnapshot snapshot = TakeSnapshot();
  sim::Network network = sim::Read<sim::Network>();
  for (sim::Adapter& adapter : network.adapters) {
    // The tunnel keeps the session's servers after a stop, so they are cleared on both sides of
    // the comparison.
    if (IsTunnel(adapter)) adapter.ipv4DnsServers.clear();
  }
  snapshot[sim::Network::kName] = network.EncodeBody();
  sim::Wfp wfp = sim::Read<sim::Wfp>();
  // Filter ids keep counting up after the filters are removed, so the counter is pinned to let a
  // finished session compare as equal.
  wfp.nextFilterId = 1;
  snapshot[sim::Wfp::kName] = wfp.EncodeBody();
  return snapshot;
}

std::string SessionDiff(const MachineSnapshot& before, const MachineSnapshot& after) {
  // Process table and fault rules are left out; they change from running children and injecting
  // faults, not from the session.
  return DiffSnapshots(before, after, {sim::ProcessTable::kName, sim::FaultRules::kName});
}

// Builds the command line for dns_leak_child.exe, which sits in the same folder as the running
// test program.
std::string DnsLeakChild(const std::string& arguments) {
  const std::wstring self = TestMachine::OwnProgramPath();
  return Quoted(self.substr(0, self.find_last_of(L'\\')) + L"\\dns_leak_child.exe") + " " +
         arguments;
}

}  // namespace norvane::test
