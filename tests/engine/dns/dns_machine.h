// A simulated machine for the DNS leak protection tests, and what they read
// of it.
//
// Adapters: the home "Ethernet" (DHCP, its lease's DNS 192.168.1.1,
// automatic metric), "Wi-Fi" up with three servers set by hand and metric
// 35, "Ethernet 3" unplugged, and the tunnel adapter "Norvane" up. Names:
// vpn.example.com, which the Ethernet's router and the tunnel's default
// servers know. The DNS client's policy key exists, as group policy leaves
// it, so that a round trip can leave the registry exactly as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/dns/dns_backup_file.h"
#include "platform/sim/network.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"

namespace norvane::test {

inline constexpr char kTunnelName[] = "Norvane";
inline constexpr char kResolvableName[] = "vpn.example.com";
inline constexpr char kResolvedAddress[] = "203.0.113.10";

class DnsMachine : public TestMachine {
 public:
  DnsMachine();

  void Change(const std::function<void(platform::sim::Network&)>& change) const;
  // The adapter as it is now; a default one (and a failure) without it.
  platform::sim::Adapter Adapter(const std::string& name) const;
  // The IPv4 DNS servers the adapter uses, dotted.
  std::vector<std::string> DnsServers(const std::string& name) const;
  // What getaddrinfo gives for the name, dotted; empty when it fails.
  std::vector<std::string> Resolve(const std::string& name) const;

  // The tunnel log without time stamps, and emptied.
  std::string TakeLog() const;
  // The backup file's entries (none when there is no file).
  std::vector<DnsBackupEntry> Backups() const;

  // The entry the apply saves for the adapter as it is now: the servers
  // configured by hand, the metric.
  DnsBackupEntry BackupOf(const std::string& name) const;
};

// The machine's state documents as a session must leave them: all but the
// process table and the fault rules, with two things that the round trip
// leaves changed on purpose set aside: the filter engine's next filter id
// (ids are never reused) and the tunnel adapter's DNS servers (every session
// sets them anew).
MachineSnapshot SessionSnapshot();
// DiffSnapshots of two session snapshots.
std::string SessionDiff(const MachineSnapshot& before, const MachineSnapshot& after);

// The Windows path of dns_leak_child.exe, quoted, and its runs.
std::string DnsLeakChild(const std::string& arguments);

}  // namespace norvane::test
