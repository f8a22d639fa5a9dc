// The simulated machine's DNS client beside its name resolution (ResolveName
// in platform/sim/network.h): the registry keys that hold its settings, and
// dnsapi.dll, which a new machine has in C:\Windows\system32.
//
// The sim's resolver keeps no cache: every lookup asks the servers, so
// flushing the cache (DnsFlushResolverCache, "ipconfig /flushdns") changes
// nothing and always succeeds. The two registry values below are stored but
// do not change how names resolve: without time, asking the adapters in turn
// or all at once (smart multi-homed resolution) gives the same answer.
#pragma once

#include <string>

#include "platform/sim/registry.h"

namespace platform::sim {

// The DNS client's group policy key, which exists only once a policy (or a
// program) has made it, and its service's parameters key, which every
// Windows has.
inline constexpr wchar_t kDnsClientPolicyKey[] =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr wchar_t kDnscacheParametersKey[] =
    L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
inline constexpr wchar_t kDisableSmartNameResolutionValue[] = L"DisableSmartNameResolution";
inline constexpr wchar_t kDisableParallelAandAaaaValue[] = L"DisableParallelAandAAAA";

// Gives a new machine the DNS client's parameters key; false when the
// registry cannot be stored.
bool SeedDnsClientKeys();

// norvane-sim's dns view: per adapter its state, interface metric and DNS
// servers in use with where they come from, in the order the client asks
// the adapters; then the two policy values.
std::string DnsStateText();

}  // namespace platform::sim
