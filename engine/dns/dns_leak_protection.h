// DNS leak protection's restore side: putting adapter DNS settings back from
// a backup, the DNS cache flush, and the restore threads that a session's
// clean-up starts. The apply is VpnService::ApplyDnsLeakProtection.
//
// What a backup names reaches `cmd.exe /C netsh ...` lines run as the
// engine's account, and the file can be planted by any local user: an
// entry is put back only when its name is that of an adapter that exists
// and holds nothing cmd.exe or the quoting would act on, and its servers
// are IPv4 literals.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/dns/dns_backup_file.h"

// Serialises, within this process, everything that changes adapter DNS
// settings and "dns_restore.v1": the apply, the restore threads and the
// recoveries. Taken before the DNS guard's lock or the policy lock, never
// while holding either.
extern std::mutex g_dnsStateMutex;

// Whether the text may stand between the double quotes of a netsh name=""
// argument: not empty, no '"', '%' or control character, and no backslash
// at its end (it would escape the closing quote).
bool IsSafeAdapterName(const std::string& name);
// Four decimal parts of 0 to 255 without leading zeros.
bool IsCanonicalIpv4(const std::string& text);

// Puts each entry's metric, IPv4 DNS servers (or DHCP) and IPv6 DNS (DHCP)
// back, in list order, judging every step by its result, then flushes the
// DNS cache. Returns the entries that were not put back and may be later:
// those whose adapter is not there or one of whose steps failed. An entry
// that fails the checks above is logged and dropped. Callers hold
// g_dnsStateMutex.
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
// resolves a name.
void RecoverDnsBackupBeforeConnect();
