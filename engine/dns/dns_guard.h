// The DNS guard: while a VPN-mode session runs, WFP filters block outbound
// connections to port 53 (UDP and TCP, IPv4 and IPv6) on every interface
// but the tunnel adapter, and let connections to the two resolvers that the
// Xray core asks directly (8.8.8.8 and 1.1.1.1) through on every interface.
// The filters live in a dynamic WFP session of this process, so they go
// when the guard removes them, when its engine handle closes, or when the
// process ends for any reason.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/guid.h"
#include "platform/wfp.h"

namespace norvane {

// The guard's provider and sublayer keys, fixed so that the service can
// purge what an earlier process left behind.
// 5C1E8A27-93D4-4F07-B2A8-71E4C9D03B5A
inline constexpr platform::Guid kDnsGuardProviderKey{
    0x5C1E8A27, 0x93D4, 0x4F07, {0xB2, 0xA8, 0x71, 0xE4, 0xC9, 0xD0, 0x3B, 0x5A}};
// 5C1E8A27-93D4-4F06-B2A8-71E4C9D03B5A
inline constexpr platform::Guid kDnsGuardSublayerKey{
    0x5C1E8A27, 0x93D4, 0x4F06, {0xB2, 0xA8, 0x71, 0xE4, 0xC9, 0xD0, 0x3B, 0x5A}};

class DnsGuard {
 public:
  // The process-wide guard, made on first use and never destroyed; the end
  // of the process removes what it installed.
  static DnsGuard& Instance();

  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;

  // Removes the previous guard, then installs the filters for the tunnel
  // adapter's NET_LUID in one transaction; true when all were committed.
  bool Install(std::uint64_t tunnelLuid);

  // Deletes the installed filters, the sublayer and the provider and closes
  // the engine; safe to call at any time.
  void Remove();

 private:
  friend struct DnsGuardTestPeer;

  static constexpr int kMaxFilters = 16;

  DnsGuard() = default;

  // True when engine_ is open, opened now or before.
  bool EnsureEngine();
  // Install's body, under guard_mutex_.
  bool InstallLocked(std::uint64_t tunnelLuid);
  // The eight filters, inside the install's transaction, their ids kept in
  // filter_ids_; false at the first add that fails.
  bool AddFilters(std::uint64_t tunnelLuid);
  void RemoveLocked();

  platform::UniqueFwpmEngine engine_;
  bool installed_ = false;
  std::uint64_t filter_ids_[kMaxFilters] = {};
  std::int32_t filter_count_ = 0;
  // Held by Install and Remove for their whole run. Taken after
  // g_dnsStateMutex when both are held, never together with the
  // name-resolution policy's lock.
  std::mutex guard_mutex_;
};

}  // namespace norvane
