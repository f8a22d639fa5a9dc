// The stop's DNS part, as VpnService::Stop and its clean-up run it: the
// guard removed, the policy put back, the saved adapter settings handed to
// a restore thread; then the wait for that thread that the service's stop
// and the plugin's teardown do.
#pragma once

#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/vpn_service.h"

inline void StopSessionDns(norvane::VpnService& service) {
  norvane::DnsGuard::Instance().Remove();
  norvane::RestoreSmhnrPolicy();
  service.RestoreAdapterDnsInBackground();
  norvane::WaitForDnsRestoreThreads();
}
