/*
 * Builds and tears down the WFP objects of the DNS guard. InstallLocked opens a dynamic session
 * through EnsureEngine. Inside one transaction it adds the provider, the sublayer
 * (AddGuardSublayer) and the filters (AddFilters), aborting at the first failure and committing at
 * the end. The filter ids stay in filter_ids_ so that RemoveLocked can delete them before the
 * sublayer and provider, then close the engine. guard_mutex_ serialises Install and Remove, and
 * the exit handler registered in Instance runs Remove once more as the process ends.
 */
#include "engine/dns/dns_guard.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"

namespace norvane {

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kSublayerWeight = 0x8000;
constexpr std::uint8_t kPermitWeight = 15;
// Within the sublayer the permit weight is above the block weight, so a connection to a forced
// resolver on port 53 meets its permit first and is let through even off the tunnel.
constexpr std::uint8_t kBlockWeight = 8;

constexpr wchar_t kProviderName[] = L"Norvane";
constexpr wchar_t kSublayerName[] = L"Norvane DNS Guard";
constexpr wchar_t kPermitFilterName[] = L"Norvane allow Xray DNS bypass";
constexpr wchar_t kBlockFilterName[] = L"Norvane DNS leak guard";

std::string Code(std::uint32_t result) {
  return std::to_string(result);
}

// Display names are not written through, though Windows declares them
// writable.
wchar_t* DisplayName(const wchar_t* name) {
  return const_cast<wchar_t*>(name);
}

platform::FwpmFilterCondition0 Condition(const platform::Guid& field, std::uint32_t matchType,
                                         std::uint32_t type) {
  platform::FwpmFilterCondition0 condition;
  condition.fieldKey = field;
  condition.matchType = matchType;
  condition.conditionValue.type = type;
  return condition;
}

platform::FwpmFilterCondition0 ProtocolIs(bool tcp) {
  auto condition =
      Condition(platform::kFwpmConditionIpProtocol, platform::kFwpMatchEqual, platform::kFwpUint8);
  condition.conditionValue.uint8 = tcp ? platform::kIpProtocolTcp : platform::kIpProtocolUdp;
  return condition;
}

platform::FwpmFilterCondition0 RemotePortIsDns() {
  auto condition = Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpMatchEqual,
                             platform::kFwpUint16);
  condition.conditionValue.uint16 = kDnsPort;
  return condition;
}

platform::FwpmFilterCondition0 RemoteAddressIs(std::uint32_t address) {
  auto condition = Condition(platform::kFwpmConditionIpRemoteAddress, platform::kFwpMatchEqual,
                             platform::kFwpUint32);
  // The address is in host byte order, as Ipv4HostOrder gives it and as WFP compares a UINT32
  // remote address.
  condition.conditionValue.uint32 = address;
  return condition;
}

// luid must outlive the add.
platform::FwpmFilterCondition0 LocalInterfaceIsNot(std::uint64_t* luid) {
  auto condition = Condition(platform::kFwpmConditionIpLocalInterface, platform::kFwpMatchNotEqual,
                             platform::kFwpUint64);
  // The condition holds the pointer, not a copy of the value.
  condition.conditionValue.uint64 = luid;
  return condition;
}

// One of the guard's filters in its sublayer: no key (the engine picks
// one), no provider, flags 0.
platform::FwpmFilter0 GuardFilter(const wchar_t* name, const platform::Guid& layer,
                                  std::uint8_t weight, std::uint32_t action,
                                  platform::FwpmFilterCondition0 (&conditions)[3]) {
  platform::FwpmFilter0 filter;
  filter.displayData.name = DisplayName(name);
  filter.layerKey = layer;
  filter.subLayerKey = kDnsGuardSublayerKey;
  filter.weight.type = platform::kFwpUint8;
  filter.weight.uint8 = weight;
  filter.numFilterConditions = 3;
  // The filter points at the caller's array, which must outlive FwpmFilterAdd0; both adders keep
  // it on their own stack for that call.
  filter.filterCondition = conditions;
  filter.action.type = action;
  return filter;
}

bool AddDnsPermitFilter(platform::FwpmEngineHandle engine, std::uint32_t resolver, bool tcp,
                        std::uint64_t* filterId) {
  platform::FwpmFilterCondition0 conditions[3] = {ProtocolIs(tcp), RemotePortIsDns(),
                                                  RemoteAddressIs(resolver)};
  // The resolvers are IPv4 addresses, so permits exist only at the IPv4 connect layer.
  const platform::FwpmFilter0 filter =
      GuardFilter(kPermitFilterName, platform::kFwpmLayerAleAuthConnectV4, kPermitWeight,
                  platform::kFwpActionPermit, conditions);
  const std::uint32_t result = platform::FwpmFilterAdd0(engine, &filter, filterId);
  if (result == platform::kErrorSuccess) return true;
  WriteTunnelLog("dns-guard: permit filter failed " + Code(result));
  return false;
}

bool AddDnsBlockFilter(platform::FwpmEngineHandle engine, std::uint64_t tunnelLuid, bool ipv6,
                       bool tcp, std::uint64_t* filterId) {
  // tunnelLuid is this function's own copy, alive until FwpmFilterAdd0 returns, which is all the
  // condition's pointer needs.
  platform::FwpmFilterCondition0 conditions[3] = {ProtocolIs(tcp), RemotePortIsDns(),
                                                  LocalInterfaceIsNot(&tunnelLuid)};
  const platform::FwpmFilter0 filter = GuardFilter(
      kBlockFilterName,
      ipv6 ? platform::kFwpmLayerAleAuthConnectV6 : platform::kFwpmLayerAleAuthConnectV4,
      kBlockWeight, platform::kFwpActionBlock, conditions);
  const std::uint32_t result = platform::FwpmFilterAdd0(engine, &filter, filterId);
  if (result == platform::kErrorSuccess) return true;
  WriteTunnelLog("dns-guard: FwpmFilterAdd failed " + Code(result) + (ipv6 ? " v6" : " v4") +
                 (tcp ? " tcp" : " udp"));
  return false;
}

bool AddGuardSublayer(platform::FwpmEngineHandle engine) {
  platform::FwpmSublayer0 sublayer;
  sublayer.subLayerKey = kDnsGuardSublayerKey;
  sublayer.displayData.name = DisplayName(kSublayerName);
  sublayer.weight = kSublayerWeight;
  const std::uint32_t result = platform::FwpmSubLayerAdd0(engine, &sublayer);
  // The sublayer key is fixed, so a sublayer already there under it is used as it is.
  if (result == platform::kErrorSuccess || result == platform::kFwpEAlreadyExists) return true;
  WriteTunnelLog("dns-guard: SubLayerAdd failed " + Code(result));
  return false;
}

}  // namespace

DnsGuard& DnsGuard::Instance() {
  // The guard is allocated and never deleted, so it is still alive when the exit handler runs; the
  // handler is registered only once, inside the initializer.
  static DnsGuard* const guard = [] {
    auto* created = new DnsGuard();
    std::atexit([] { DnsGuard::Instance().Remove(); });
    return created;
  }();
  return *guard;
}

bool DnsGuard::EnsureEngine() {
  if (engine_.Holds()) return true;
  platform::FwpmSession0 session;
  // Dynamic: every object added through this handle goes when the handle closes.
  session.flags = platform::kFwpmSessionFlagDynamic;
  const std::uint32_t result =
      platform::FwpmEngineOpen0(platform::kRpcCAuthnWinnt, &session, engine_.Put());
  // Success alone is not enough; a handle must have been returned as well.
  if (result == platform::kErrorSuccess && engine_.Holds()) return true;
  WriteTunnelLog("dns-guard: FwpmEngineOpen failed " + Code(result));
  return false;
}

bool DnsGuard::Install(std::uint64_t tunnelLuid) {
  const std::lock_guard lock(guard_mutex_);
  // Clearing first keeps a second Install from stacking filters. RemoveLocked also closes the
  // engine, so the install runs in a fresh session.
  RemoveLocked();
  return InstallLocked(tunnelLuid);
}

bool DnsGuard::InstallLocked(std::uint64_t tunnelLuid) {
  // 0 is refused before anything opens, since block filters excluding no interface would stop DNS
  // everywhere except to the forced resolvers.
  if (tunnelLuid == 0) {
    WriteTunnelLog("dns-guard: missing Norvane LUID");
    return false;
  }
  if (!EnsureEngine()) return false;
  const std::uint32_t begun = platform::FwpmTransactionBegin0(engine_.Get(), 0);
  if (begun != platform::kErrorSuccess) {
    WriteTunnelLog("dns-guard: TransactionBegin failed " + Code(begun));
    return false;
  }
  platform::FwpmProvider0 provider;
  provider.providerKey = kDnsGuardProviderKey;
  provider.displayData.name = DisplayName(kProviderName);
  // An existing provider does not stop the install.
  platform::FwpmProviderAdd0(engine_.Get(), &provider);
  if (!AddGuardSublayer(engine_.Get())) {
    platform::FwpmTransactionAbort0(engine_.Get());
    return false;
  }
  if (!AddFilters(tunnelLuid)) {
    platform::FwpmTransactionAbort0(engine_.Get());
    // The aborted filters never existed, so their ids are forgotten without being deleted.
    filter_count_ = 0;
    WriteTunnelLog("dns-guard: install aborted");
    return false;
  }
  const std::uint32_t committed = platform::FwpmTransactionCommit0(engine_.Get());
  if (committed != platform::kErrorSuccess) {
    WriteTunnelLog("dns-guard: commit failed " + Code(committed));
    filter_count_ = 0;
    return false;
  }
  installed_ = true;
  WriteTunnelLog("dns-guard: blocking DNS on non-Norvane interfaces (" +
                 std::to_string(filter_count_) + " filters)");
  return true;
}

bool DnsGuard::AddFilters(std::uint64_t tunnelLuid) {
  filter_count_ = 0;
  // keep records an id only after its add succeeded and refuses any filter past kMaxFilters, so
  // filter_ids_ never overflows. With the two forced resolvers the loops add 2×2 permits and 2×2
  // blocks, eight in all.
  const auto keep = [this](const auto& add) {
    if (filter_count_ >= kMaxFilters) return false;
    std::uint64_t id = 0;
    if (!add(&id)) return false;
    filter_ids_[filter_count_++] = id;
    return true;
  };
  for (const std::string_view server : kForcedDnsServers) {
    const std::uint32_t resolver = Ipv4HostOrder(server);
    for (const bool tcp : {false, true}) {
      if (!keep([&](std::uint64_t* id) {
            return AddDnsPermitFilter(engine_.Get(), resolver, tcp, id);
          })) {
        return false;
      }
    }
  }
  // Blocks cover both families and both protocols, each excluding only the tunnel interface.
  for (const bool ipv6 : {false, true}) {
    for (const bool tcp : {false, true}) {
      if (!keep([&](std::uint64_t* id) {
            return AddDnsBlockFilter(engine_.Get(), tunnelLuid, ipv6, tcp, id);
          })) {
        return false;
      }
    }
  }
  return true;
}

void DnsGuard::Remove() {
  const std::lock_guard lock(guard_mutex_);
  RemoveLocked();
}

void DnsGuard::RemoveLocked() {
  // With nothing open and nothing installed, only the counters are reset.
  if (!engine_.Holds() && !installed_) {
    filter_count_ = 0;
    installed_ = false;
    return;
  }
  if (!EnsureEngine()) {
    installed_ = false;
    filter_count_ = 0;
    return;
  }
  for (std::int32_t i = 0; i < filter_count_; ++i) {
    // Zero marks an id already deleted or never set.
    if (filter_ids_[i] == 0) continue;
    // Delete results are ignored. Filters go before the sublayer that holds them, and the provider
    // goes last.
    platform::FwpmFilterDeleteById0(engine_.Get(), filter_ids_[i]);
    filter_ids_[i] = 0;
  }
  filter_count_ = 0;
  platform::FwpmSubLayerDeleteByKey0(engine_.Get(), &kDnsGuardSublayerKey);
  platform::FwpmProviderDeleteByKey0(engine_.Get(), &kDnsGuardProviderKey);
  installed_ = false;
  // Closing the dynamic session also removes anything of it that a delete left behind.
  engine_.Reset();
  WriteTunnelLog("dns-guard: removed");
}

}  // namespace norvane
