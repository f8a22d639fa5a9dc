// The simulated machine's DNS client: how names resolve through the servers
// the machine would ask, its registry keys, and dnsapi.dll.
#include "platform/sim/dns_client.h"

#include <algorithm>

#include "files/sim_libraries.h"
#include "platform/dnsapi.h"
#include "platform/registry.h"
#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

// Nothing on the machine itself serves DNS: a query to one of its own
// addresses gets no answer.
bool IsOnThisMachine(const IpAddress& server, const Network& network) {
  constexpr Ipv4Address kLoopbackNet = 0x7F000000;
  constexpr Ipv4Address kLoopbackMask = 0xFF000000;
  if (const Ipv4Address* ipv4 = std::get_if<Ipv4Address>(&server)) {
    if (*ipv4 == 0 || (*ipv4 & kLoopbackMask) == kLoopbackNet) return true;
    return std::any_of(network.adapters.begin(), network.adapters.end(), [&](const Adapter& a) {
      return std::any_of(a.ipv4Addresses.begin(), a.ipv4Addresses.end(),
                         [&](const Ipv4Unicast& unicast) { return unicast.address == *ipv4; });
    });
  }
  // For IPv6, only :: and ::1 count; the adapters' IPv6 addresses are not compared.
  const Ipv6Address& ipv6 = std::get<Ipv6Address>(server);
  Ipv6Address loopback{};
  loopback[15] = 1;
  return ipv6 == Ipv6Address{} || ipv6 == loopback;
}

bool Knows(const HostEntry& host, const IpAddress& server) {
  // A host entry with no server list is known to every server; otherwise, only the servers it
  // lists know it.
  return host.servers.empty() ||
         std::find(host.servers.begin(), host.servers.end(), server) != host.servers.end();
}

std::vector<IpAddress> ServersOf(const Adapter& adapter) {
  std::vector<IpAddress> servers;
  // Within one adapter, its IPv4 servers are asked before its IPv6 servers.
  for (const Ipv4Address server : Ipv4DnsServersInUse(adapter)) servers.emplace_back(server);
  for (const Ipv6Address& server : Ipv6DnsServersInUse(adapter)) servers.emplace_back(server);
  return servers;
}

// The adapters whose servers the client asks, in the order it asks them.
std::vector<const Adapter*> AskingAdapters(const Network& network) {
  std::vector<const Adapter*> adapters;
  for (const Adapter& adapter : network.adapters) {
    // Loopback adapters and adapters that carry no routes are never asked.
    if (CarriesRoutes(adapter) && adapter.ifType != kLoopbackType) adapters.push_back(&adapter);
  }
  // A lower IPv4 metric is asked first, and stable_sort keeps document order among adapters of
  // equal metric.
  std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter* a, const Adapter* b) {
    return a->ipv4Metric < b->ipv4Metric;
  });
  return adapters;
}

// Why the server does not answer; empty when it does.
std::string Silence(const IpAddress& server, const Adapter& adapter, const Network& network) {
  if (IsOnThisMachine(server, network)) return "nothing serves DNS on the machine";
  // The simulated filter decides whether a UDP query to this server over this adapter would pass;
  // a refusal's verdict name and reason become the silence text.
  const ConnectVerdict verdict = WouldPermitDns(server, kIpProtocolUdp, adapter.luid);
  if (verdict.verdict == Verdict::kPermitted) return {};
  return std::string(VerdictName(verdict.verdict)) + ": " + verdict.reason;
}

std::string PolicyValueText(const Registry& registry, const wchar_t* key, const wchar_t* name) {
  const RegistryKeyEntry* entry = registry.Find(key);
  const RegistryValue* value = entry == nullptr ? nullptr : entry->FindValue(name);
  if (value == nullptr) return "absent";
  // Only a REG_DWORD of exactly four bytes is read; any other type or size is shown as counting as
  // absent.
  if (value->type != platform::kRegDword || value->data.size() != sizeof(std::uint32_t)) {
    return "type " + std::to_string(value->type) + ", which counts as absent";
  }
  std::uint32_t number = 0;
  // Bytes are read from last to first, so the first byte ends up lowest: 01 00 00 00 reads as 1.
  for (std::size_t i = value->data.size(); i-- > 0;) number = (number << 8) | value->data[i];
  return "REG_DWORD " + std::to_string(number);
}

int FlushResolverCache() {
  // An injected fault sets the last error and returns 0 (failure); otherwise the call reports
  // success with 1.
  if (const auto fault = InjectedFault("DnsFlushResolverCache", "")) {
    detail::SetLastError(*fault);
    return 0;
  }
  return 1;
}

}  // namespace

NameResolution ResolveName(std::string_view name) {
  NameResolution resolution;
  const Network network = Read<Network>();
  const NameTable names = Read<NameTable>();
  const HostEntry* host = FindHost(names, name);
  // A silent server passes the query to the next server; the first server that answers ends that
  // adapter, returning the host's addresses if the server knows the name; if none answers,
  // addresses stay empty.
  for (const Adapter* adapter : AskingAdapters(network)) {
    for (const IpAddress& server : ServersOf(*adapter)) {
      const std::string step = adapter->friendlyName + " " + FormatIp(server) + ": ";
      const std::string silence = Silence(server, *adapter, network);
      if (!silence.empty()) {
        resolution.steps.push_back(step + "no answer (" + silence + ")");
        continue;
      }
      if (host != nullptr && Knows(*host, server)) {
        resolution.steps.push_back(step + "answers");
        resolution.addresses = host->addresses;
        return resolution;
      }
      resolution.steps.push_back(step + "does not know the name");
      // This leaves only this adapter's servers; the next asking adapter is still tried.
      break;
    }
  }
  return resolution;
}

bool SeedDnsClientKeys() {
  // The Dnscache parameters key is created in a transaction of its own, and the function returns
  // true only when that transaction succeeds.
  return Transact([](Transaction& transaction) {
           transaction.Get<Registry>().Create(kDnscacheParametersKey);
           return kTransactionSucceeded;
         }) == kTransactionSucceeded;
}

std::string DnsStateText() {
  const Network network = Read<Network>();
  std::string text;
  std::vector<const Adapter*> adapters = AskingAdapters(network);
  // Asking adapters come first, in asking order, followed by the rest in document order, so every
  // adapter is listed exactly once.
  for (const Adapter& adapter : network.adapters) {
    if (std::find(adapters.begin(), adapters.end(), &adapter) == adapters.end()) {
      adapters.push_back(&adapter);
    }
  }
  for (const Adapter* adapter : adapters) {
    text += adapter->friendlyName + (CarriesRoutes(*adapter) ? " (up" : " (down") + ", metric " +
            std::to_string(adapter->ipv4Metric) + (adapter->automaticMetric ? " automatic)" : ")") +
            "\n";
    text += "  ipv4 dns " + DnsServersText(*adapter, false) + "\n";
    text += "  ipv6 dns " + DnsServersText(*adapter, true) + "\n";
  }
  // The policy lines show the stored registry values as they are, whether or not resolution reads
  // them.
  const Registry registry = Read<Registry>();
  text += "policy\n";
  text += "  DisableSmartNameResolution " +
          PolicyValueText(registry, kDnsClientPolicyKey, kDisableSmartNameResolutionValue) + "\n";
  text += "  DisableParallelAandAAAA    " +
          PolicyValueText(registry, kDnscacheParametersKey, kDisableParallelAandAaaaValue) + "\n";
  return text;
}

namespace detail {

FarProc DnsapiExport(std::string_view name) {
  // Only DnsFlushResolverCache is exported; any other name gives nullptr.
  if (name == kDnsFlushResolverCacheName) {
    return reinterpret_cast<FarProc>(static_cast<DnsFlushResolverCacheFunc*>(&FlushResolverCache));
  }
  return nullptr;
}

}  // namespace detail

}  // namespace platform::sim
