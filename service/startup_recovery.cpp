/*
 * Undoes at service start the DNS and network changes an earlier run may have left behind: the DNS
 * guard's filtering-platform filters, sublayer and provider, the saved name-resolution policy, the
 * backed-up physical DNS settings and recorded network changes. RecoverOrphanedNetworkState holds
 * the DNS state mutex and takes a session changes mark first. When the mark turns out to be shared
 * with another process's session, it leaves everything as it is.
 */
#include "service/startup_recovery.h"

#include <mutex>
#include <vector>

#include "engine/dns/dns_backup_file.h"
#include "engine/dns/dns_guard.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/dns/name_resolution_policy.h"
#include "engine/network/network_changes.h"
#include "engine/session/session_changes.h"
#include "engine/tunnel_log.h"
#include "platform/wfp.h"

namespace norvane {

namespace {

// Filters are listed this many at a time.
constexpr std::uint32_t kFilterBatch = 64;

bool BelongsToGuard(const platform::FwpmFilter0& filter) {
  // The provider key is optional on a filter, so a null one is not compared.
  const bool provider =
      filter.providerKey != nullptr && *filter.providerKey == kDnsGuardProviderKey;
  // A filter is taken as the guard's when either its provider or its sublayer matches.
  return provider || filter.subLayerKey == kDnsGuardSublayerKey;
}

void DeleteGuardFilters(platform::FwpmEngineHandle engine) {
  platform::FwpmEnumHandle enumeration = nullptr;
  if (platform::FwpmFilterCreateEnumHandle0(engine, &enumeration) != 0) return;
  for (;;) {
    platform::FwpmFilter0** filters = nullptr;
    std::uint32_t returned = 0;
    const std::uint32_t result =
        platform::FwpmFilterEnum0(engine, enumeration, kFilterBatch, &filters, &returned);
    // An error or an empty batch ends the listing; the batch pointer is still passed to the free
    // call.
    if (result != 0 || returned == 0) {
      platform::FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
      break;
    }
    for (std::uint32_t i = 0; i < returned; ++i) {
      if (BelongsToGuard(*filters[i]))
        platform::FwpmFilterDeleteById0(engine, filters[i]->filterId);
    }
    platform::FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    // A batch shorter than requested means the listing is exhausted.
    if (returned < kFilterBatch) break;
  }
  platform::FwpmFilterDestroyEnumHandle0(engine, enumeration);
}

void RecoverOrphanedDnsSettings() {
  std::vector<DnsBackupEntry> entries;
  if (!LoadDnsBackup(&entries)) return;
  WriteTunnelLog("dns-leak: recovering orphaned physical DNS from disk backup");
  // The file keeps what could not be put back, for the next recovery.
  RestoreDnsBackup(entries);
}

}  // namespace

void PurgeStaleDnsGuardWfp() {
  platform::UniqueFwpmEngine engine;
  // If the engine cannot be opened, nothing is purged.
  if (platform::FwpmEngineOpen0(platform::kRpcCAuthnWinnt, nullptr, engine.Put()) != 0 ||
      !engine.Holds()) {
    return;
  }
  DeleteGuardFilters(engine.Get());
  // The sublayer and provider are deleted only after the filters that name them.
  platform::FwpmSubLayerDeleteByKey0(engine.Get(), &kDnsGuardSublayerKey);
  platform::FwpmProviderDeleteByKey0(engine.Get(), &kDnsGuardProviderKey);
  engine.Reset();
  WriteTunnelLog("dns-guard: purged stale filters/provider/sublayer (if present)");
}

void RecoverOrphanedSmhnrPolicy() {
  // Held across the restore, the backup's deletion and the reset of the in-memory state.
  const std::lock_guard<std::mutex> lock(g_smhnrMutex);
  SmhnrState saved;
  if (!ReadSmhnrBackup(&saved)) return;
  saved.RestoreRegistry();
  // The backup is deleted only once the registry was restored from it.
  DeleteSmhnrBackup();
  // The in-memory state is cleared too, so it no longer holds any values.
  g_smhnrState = SmhnrState{};
  WriteTunnelLog("dns-guard: recovered orphaned SMHNR from disk backup");
}

void RecoverOrphanedNetworkState() {
  const std::lock_guard<std::mutex> lock(g_dnsStateMutex);
  // Held while the purge runs, so that a stop elsewhere takes it for a
  // session's; a mark that cannot be made stops no recovery.
  SessionChangesMark mark;
  // Only a shared mark skips recovery; one that could not be made lets it go on.
  if (mark.Hold() == MarkHold::kShared) {
    WriteTunnelLog(
        "recovery: a VPN session of another process holds its changes; left as they are");
    return;
  }
  PurgeStaleDnsGuardWfp();
  RecoverOrphanedSmhnrPolicy();
  RecoverOrphanedDnsSettings();
  // The file keeps what could not be undone, for the next recovery.
  RecoverNetworkChanges("recovery");
}

}  // namespace norvane
