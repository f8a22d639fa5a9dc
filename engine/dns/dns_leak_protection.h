// DNS leak protection's restore side: putting adapter DNS settings back from
// a backup, the DNS cache flush, and the restore threads that a session's
// clean-up starts. The apply is VpnService::ApplyDnsLeakProtection.
//
// What a backup names reaches `cmd.exe /C netsh ...` lines run as the
// engine's account, and the file can be planted by any local user: the
// apply saves no adapter whose name cmd.exe or the quoting would act on,
// and LoadDnsBackup refuses a file holding one, or a server that is not an
// address.
#pragma once

#include <mutex>
#include <vector>

#include "engine/dns/dns_backup_file.h"

namespace norvane {

// Serialises, within this process, everything that changes adapter DNS
// settings and "dns_restore.v1": the apply, the restore threads and the
// recoveries. Taken before the DNS guard's lock or the policy lock, never
// while holding either.
extern std::mutex g_dnsStateMutex;

// Puts each entry's metric and its DNS servers of both families (those
// configured by hand, or DHCP) back, in list order, then flushes the DNS
// cache. Returns the entries that are still to be put back: those whose
// adapter is not there (logged once a session, with their count; beyond
// kMaxAbsentDnsBackupEntries the oldest are dropped, logged) and those
// whose IPv4 servers or metric the adapter does not show afterwards. IPv6
// servers not put back are logged only: an adapter may have no IPv6 at all.
// Callers hold g_dnsStateMutex.
std::vector<DnsBackupEntry> RestoreAdapterDns(const std::vector<DnsBackupEntry>& entries);

// RestoreAdapterDns, after which the backup file holds exactly the entries
// that were not put back (it is deleted when none remain); returns them.
// Callers hold g_dnsStateMutex.
std::vector<DnsBackupEntry> RestoreDnsBackup(const std::vector<DnsBackupEntry>& entries);

// Empties the DNS client's cache: DnsFlushResolverCache from dnsapi.dll when
// it can be loaded, then "ipconfig /flushdns".
void FlushDns();

// The body of a restore thread: RestoreDnsBackup under g_dnsStateMutex.
void DnsRestoreThreadProc(std::vector<DnsBackupEntry> entries);

// Starts a restore thread that owns the entries; none for an empty list.
void StartDnsRestoreThread(std::vector<DnsBackupEntry> entries);

// Returns once every restore thread started so far has ended. For the
// service's stop and the plugin's teardown, on an ordinary thread (never in
// an end-of-process handler, where the threads could not finish).
void WaitForDnsRestoreThreads();

// After a crash of a process that ran a session, its adapters may still
// point at 127.0.0.1, so that no name resolves. Waits for running restore
// threads, then restores the adapters from a pending "dns_restore.v1"
// under g_dnsStateMutex. The connect worker calls it first, before anything
// resolves a name; it begins the session's log of absent adapters.
void RecoverDnsBackupBeforeConnect();

}  // namespace norvane
