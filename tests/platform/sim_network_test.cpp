// The simulated machine's network: IP Helper's and Winsock's view of it, the
// rules by which it changes, and the sim's route, netsh and ipconfig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/iphlpapi.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/network_views.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/winsock.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace sim = platform::sim;
using norvane::test::RunCmd;
using norvane::test::TestMachine;

// Index of the seeded Ethernet adapter; routes on it print as "if=12".
constexpr std::uint32_t kEthernet = 12;
// The flag set used for the seeded lists: prefixes included, DNS servers and multicast addresses
// left out.
constexpr std::uint32_t kSeededFlags = platform::kGaaFlagIncludePrefix |
                                       platform::kGaaFlagSkipDnsServer |
                                       platform::kGaaFlagSkipMulticast;

sim::Ipv4Address Ip(const char* text) {
  return *sim::ParseIpv4(text);
}

// A network-order value as a number: 192.168.1.0 is 0xC0A80100.
std::uint32_t HostOrder(std::uint32_t value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Network byte order, as the tables hold addresses.
std::uint32_t Value(const char* dotted) {
  platform::InAddr address;
  // inet_pton returns 1 only when the text parses as IPv4.
  EXPECT_EQ(platform::inet_pton(platform::kAfInet, dotted, &address), 1) << dotted;
  return address.S_addr;
}

std::string Dotted(std::uint32_t value) {
  platform::InAddr address;
  address.S_addr = value;
  char text[platform::kInetAddrStrLen] = {};
  // inet_ntop returns a pointer into the local buffer; the std::string made on return copies it
  // before the buffer goes away.
  return platform::inet_ntop(platform::kAfInet, &address, text, sizeof text);
}

std::string Dotted(const platform::SocketAddress& address) {
  // Only for addresses known to be IPv4; the sockaddr is read as sockaddr_in without a family
  // check.
  return Dotted(reinterpret_cast<const platform::SockaddrIn*>(address.lpSockaddr)->sin_addr.S_addr);
}

void ChangeNetwork(const std::function<void(sim::Network&)>& change) {
  ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
              change(transaction.Get<sim::Network>());
              // This helper treats 0 as the transaction's success value.
              return 0u;
            }),
            0u);
}

// Owns the buffer that the adapter entries and their Next links point into, so pointers from First
// and Find are valid only while the list lives.
class AdapterList {
 public:
  AdapterList(std::uint32_t family, std::uint32_t flags) {
    std::uint32_t size = 0;
    EXPECT_EQ(platform::GetAdaptersAddresses(family, flags, nullptr, &size),
              platform::kErrorBufferOverflow);
    // 64-bit words keep the structures aligned, and the +1 rounds up a size that is not a multiple
    // of 8.
    buffer_.resize(size / sizeof(std::uint64_t) + 1);
    EXPECT_EQ(platform::GetAdaptersAddresses(family, flags, First(), &size), platform::kNoError);
  }
  platform::IpAdapterAddresses* First() {
    return reinterpret_cast<platform::IpAdapterAddresses*>(buffer_.data());
  }
  // Exact, case-sensitive match on the friendly name converted to UTF-8; returns null when no
  // adapter has the name.
  const platform::IpAdapterAddresses* Find(const std::string& name) {
    for (auto* adapter = First(); adapter != nullptr; adapter = adapter->Next) {
      if (sim::Utf8FromWide(adapter->FriendlyName) == name) return adapter;
    }
    return nullptr;
  }

 private:
  std::vector<std::uint64_t> buffer_;
};

std::vector<platform::MibIpForwardRow> ForwardRows() {
  std::uint32_t size = 0;
  // Returns an empty list if the sizing call does not ask for a buffer, for example when a fault
  // rule makes it fail.
  if (platform::GetIpForwardTable(nullptr, &size, true) != platform::kErrorInsufficientBuffer) {
    return {};
  }
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  auto* table = reinterpret_cast<platform::MibIpForwardTable*>(buffer.data());
  EXPECT_EQ(platform::GetIpForwardTable(table, &size, true), platform::kNoError);
  // The rows are copied out so the callers do not depend on the buffer, which goes away at return.
  return {table->table, table->table + table->dwNumEntries};
}

// "destination/prefix via nexthop if=N metric=M"
std::vector<std::string> RouteTexts() {
  std::vector<std::string> texts;
  for (const platform::MibIpForwardRow& row : ForwardRows()) {
    texts.push_back(Dotted(row.dwForwardDest) + "/" +
                    std::to_string(*sim::PrefixOfMask(HostOrder(row.dwForwardMask))) + " via " +
                    Dotted(row.dwForwardNextHop) + " if=" + std::to_string(row.dwForwardIfIndex) +
                    " metric=" + std::to_string(row.dwForwardMetric1));
  }
  return texts;
}

bool HasRoute(const std::string& text) {
  const std::vector<std::string> routes = RouteTexts();
  // Needs an exact text match, metric included, so a route whose metric changed counts as a
  // different route.
  return std::find(routes.begin(), routes.end(), text) != routes.end();
}

class SimNetworkTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(SimNetworkTest, TheHomeAdapterListFollowsTheTwoCallProtocol) {
  std::uint32_t size = 0;
  ASSERT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, kSeededFlags, nullptr, &size),
            platform::kErrorBufferOverflow);
  // The buffer is meant to be too small; the call must refuse it and write the full size back into
  // smallSize.
  std::vector<std::uint64_t> small(size / sizeof(std::uint64_t));
  std::uint32_t smallSize = size - 1;
  EXPECT_EQ(platform::GetAdaptersAddresses(
                platform::kAfInet, kSeededFlags,
                reinterpret_cast<platform::IpAdapterAddresses*>(small.data()), &smallSize),
            platform::kErrorBufferOverflow);
  EXPECT_EQ(smallSize, size);

  AdapterList list(platform::kAfInet, kSeededFlags);
  const platform::IpAdapterAddresses* ethernet = list.Find("Ethernet");
  ASSERT_NE(ethernet, nullptr);
  EXPECT_EQ(ethernet->IfIndex, kEthernet);
  EXPECT_EQ(ethernet->IfType, platform::kIfTypeEthernetCsmacd);
  EXPECT_EQ(ethernet->OperStatus, platform::kIfOperStatusUp);
  EXPECT_EQ(ethernet->Flags & platform::kIpAdapterDhcpEnabled, platform::kIpAdapterDhcpEnabled);
  EXPECT_EQ(ethernet->Ipv4Metric, 25u);
  // The LUID's top 16 bits carry the interface type.
  EXPECT_EQ(ethernet->Luid >> 48, platform::kIfTypeEthernetCsmacd);
  ASSERT_NE(ethernet->FirstUnicastAddress, nullptr);
  EXPECT_EQ(Dotted(ethernet->FirstUnicastAddress->Address), "192.168.1.23");
  EXPECT_EQ(ethernet->FirstUnicastAddress->OnLinkPrefixLength, 24);
  EXPECT_EQ(ethernet->FirstUnicastAddress->Next, nullptr);
  // The loopback adapter is listed in the IPv4 list as well.
  ASSERT_NE(list.Find("Loopback Pseudo-Interface 1"), nullptr);
  EXPECT_EQ(list.Find("Loopback Pseudo-Interface 1")->IfType, platform::kIfTypeSoftwareLoopback);
}

// An adapter that comes up between two calls, as the tunnel's does during a
// connect: a read with the size the first call returned fails, and the read
// GetAdaptersAddresses' documentation describes goes on with the next size.
TEST_F(SimNetworkTest, AnAdapterListThatGrowsBetweenTwoCallsIsReadWithTheSizeReturned) {
  // More adapters than 15 KB hold, so that the first call asks for more room.
  ChangeNetwork([](sim::Network& network) {
    // Sixty extra adapters make the list larger than 15000 bytes, which the ASSERT_GT below
    // confirms.
    for (int i = 0; i < 60; ++i) {
      sim::Adapter adapter;
      adapter.friendlyName = "Spare adapter number " + std::to_string(i);
      adapter.description = "A network adapter of the test that carries nothing at all";
      sim::AddAdapter(network, adapter);
    }
  });
  const auto comesUp = [](const std::string& name) {
    return [name] {
      ChangeNetwork([&](sim::Network& network) {
        sim::AddWintunAdapter(network, name, "", "Norvane WinTUN", "SWD\\Wintun\\" + name, {});
      });
    };
  };
  std::uint32_t size = 0;
  ASSERT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, kSeededFlags, nullptr, &size),
            platform::kErrorBufferOverflow);
  ASSERT_GT(size, 15000u);
  // Brings up a tunnel just before the next call, so the buffer sized by the first call is now too
  // small and the call reports overflow.
  sim::ChangeBeforeCall("GetAdaptersAddresses", 1, comesUp("Norvane"));
  std::vector<std::uint64_t> sized(size / sizeof(std::uint64_t) + 1);
  EXPECT_EQ(platform::GetAdaptersAddresses(
                platform::kAfInet, kSeededFlags,
                reinterpret_cast<platform::IpAdapterAddresses*>(sized.data()), &size),
            platform::kErrorBufferOverflow);

  // With 2, the change comes before ReadAdaptersAddresses' second call. Its sized read then
  // overflows, and it tries again with the new size.
  sim::ChangeBeforeCall("GetAdaptersAddresses", 2, comesUp("Norvane 2"));
  std::vector<std::uint64_t> buffer;
  ASSERT_EQ(platform::ReadAdaptersAddresses(platform::kAfInet, kSeededFlags, &buffer),
            platform::kNoError);
  std::vector<std::string> names;
  for (auto* adapter = reinterpret_cast<const platform::IpAdapterAddresses*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    names.push_back(sim::Utf8FromWide(adapter->FriendlyName));
  }
  // 2 seeded adapters, 60 spares and 2 tunnels make 64, with the last one added at the end of the
  // list.
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(names.back(), "Norvane 2");

  // A list that outgrows each buffer it is given is not read: three calls.
  sim::AddFaultRule({"GetAdaptersAddresses", "", "", 2, 0, platform::kErrorBufferOverflow});
  EXPECT_EQ(platform::ReadAdaptersAddresses(platform::kAfInet, kSeededFlags, &buffer),
            platform::kErrorBufferOverflow);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(sim::Read<sim::FaultRules>().rules.at(0).fired, 2u);
}

TEST_F(SimNetworkTest, FlagsChooseTheAddressListsOfEachAdapter) {
  struct Case {
    std::uint32_t flags;
    bool dns;
    bool prefix;
    bool gateway;
    bool multicast;
  };
  // Flag 0 gives DNS servers and multicast but no prefixes or gateways; gateways appear only with
  // kGaaFlagIncludeGateways.
  const Case cases[] = {
      {kSeededFlags, false, true, false, false},
      {0, true, false, false, true},
      {platform::kGaaFlagIncludeGateways | platform::kGaaFlagSkipMulticast |
           platform::kGaaFlagSkipAnycast,
       true, false, true, false},
  };
  for (const Case& c : cases) {
    AdapterList list(platform::kAfUnspec, c.flags);
    const platform::IpAdapterAddresses* ethernet = list.Find("Ethernet");
    ASSERT_NE(ethernet, nullptr);
    EXPECT_EQ(ethernet->FirstDnsServerAddress != nullptr, c.dns) << c.flags;
    EXPECT_EQ(ethernet->FirstPrefix != nullptr, c.prefix) << c.flags;
    EXPECT_EQ(ethernet->FirstGatewayAddress != nullptr, c.gateway) << c.flags;
    EXPECT_EQ(ethernet->FirstMulticastAddress != nullptr, c.multicast) << c.flags;
    if (c.dns) {
      EXPECT_EQ(Dotted(ethernet->FirstDnsServerAddress->Address), "192.168.1.1");
    }
    if (c.gateway) {
      EXPECT_EQ(Dotted(ethernet->FirstGatewayAddress->Address), "192.168.1.1");
    }
  }
}

TEST_F(SimNetworkTest, AnAdminDisabledAdapterIsListedOnlyAmongAllInterfaces) {
  ChangeNetwork([](sim::Network& network) {
    sim::FindAdapterByIndex(network, kEthernet)->adminEnabled = false;
  });
  // An admin-disabled adapter drops out of the ordinary list and reappears, as down, only with
  // kGaaFlagIncludeAllInterfaces. Its default route is gone too.
  EXPECT_EQ(AdapterList(platform::kAfInet, kSeededFlags).Find("Ethernet"), nullptr);
  AdapterList all(platform::kAfUnspec, platform::kGaaFlagIncludeAllInterfaces);
  ASSERT_NE(all.Find("Ethernet"), nullptr);
  EXPECT_EQ(all.Find("Ethernet")->OperStatus, platform::kIfOperStatusDown);
  EXPECT_FALSE(HasRoute("0.0.0.0/0 via 192.168.1.1 if=12 metric=25"));
}

TEST_F(SimNetworkTest, ForwardRowsCarryTheInterfaceMetricAndComeSorted) {
  std::uint32_t size = 0;
  ASSERT_EQ(platform::GetIpForwardTable(nullptr, &size, true), platform::kErrorInsufficientBuffer);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t));
  std::uint32_t smallSize = size - 1;
  EXPECT_EQ(platform::GetIpForwardTable(
                reinterpret_cast<platform::MibIpForwardTable*>(buffer.data()), &smallSize, true),
            platform::kErrorInsufficientBuffer);

  const std::vector<platform::MibIpForwardRow> rows = ForwardRows();
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Sorted by destination as a number. The raw network-order value would not sort that way on a
    // little-endian host, so both sides go through HostOrder.
    EXPECT_LE(HostOrder(rows[i - 1].dwForwardDest), HostOrder(rows[i].dwForwardDest));
  }
  const platform::MibIpForwardRow& defaultRoute = rows.front();
  EXPECT_EQ(Dotted(defaultRoute.dwForwardNextHop), "192.168.1.1");
  EXPECT_EQ(defaultRoute.dwForwardMetric1, 25u);
  EXPECT_EQ(defaultRoute.dwForwardType, platform::kMibIpRouteTypeIndirect);
  const auto onLink = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
    return row.dwForwardDest == Value("192.168.1.0");
  });
  ASSERT_NE(onLink, rows.end());
  EXPECT_EQ(Dotted(onLink->dwForwardNextHop), "192.168.1.23") << "an on-link route's own address";
  EXPECT_EQ(onLink->dwForwardType, platform::kMibIpRouteTypeDirect);
  EXPECT_EQ(onLink->dwForwardProto, platform::kMibIpProtoLocal);
  // The on-link route's metric is its own 256 plus the interface's 25.
  EXPECT_EQ(onLink->dwForwardMetric1, 256u + 25u);
}

TEST_F(SimNetworkTest, AnInterfaceWithoutMediaCarriesNoRoutesUntilItReturns) {
  std::uint64_t luid = 0;
  ChangeNetwork([&](sim::Network& network) {
    luid = sim::FindAdapterByIndex(network, kEthernet)->luid;
    sim::SetAdapterConnected(network, luid, false);
  });
  platform::MibIpForwardRow best;
  EXPECT_EQ(platform::GetBestRoute(Value("1.0.0.1"), 0, &best), platform::kErrorNetworkUnreachable);
  EXPECT_FALSE(HasRoute("0.0.0.0/0 via 192.168.1.1 if=12 metric=25"));

  ChangeNetwork([&](sim::Network& network) { sim::SetAdapterConnected(network, luid, true); });
  EXPECT_EQ(platform::GetBestRoute(Value("1.0.0.1"), 0, &best), platform::kNoError);
  EXPECT_TRUE(HasRoute("0.0.0.0/0 via 192.168.1.1 if=12 metric=25"));
}

TEST_F(SimNetworkTest, BestRouteTakesTheLongestPrefixThenTheLowestMetric) {
  ChangeNetwork([](sim::Network& network) {
    // Interface metric 0 makes each route's metric stand as given, so the cases compare those
    // numbers directly.
    sim::SetInterfaceMetric(network, kEthernet, 0);
    for (const auto& [destination, prefix, nextHop, metric] :
         std::vector<std::tuple<const char*, int, const char*, std::uint32_t>>{
             {"10.0.0.0", 8, "192.168.1.2", 5},
             {"10.1.0.0", 16, "192.168.1.3", 50},
             {"10.1.0.0", 16, "192.168.1.4", 40},
             {"0.0.0.0", 0, "192.168.1.5", 0}}) {
      // Fields in order: destination, mask, next hop, interface index, route metric and protocol.
      network.ipv4Routes.push_back({Ip(destination), sim::MaskOfPrefix(prefix), Ip(nextHop),
                                    kEthernet, metric, sim::kProtocolNetmgmt});
    }
  });
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "192.168.1.4"},      // /16 beats /8; 40 beats 50
      {"10.2.0.1", "192.168.1.2"},      // only the /8
      {"8.8.8.8", "192.168.1.1"},       // defaults tie at metric 0: the first sorted
      {"192.168.1.9", "192.168.1.23"},  // on-link
  };
  for (const auto& [destination, nextHop] : cases) {
    platform::MibIpForwardRow best;
    ASSERT_EQ(platform::GetBestRoute(Value(destination), 0, &best), platform::kNoError);
    EXPECT_EQ(Dotted(best.dwForwardNextHop), nextHop) << destination;
  }
}

TEST_F(SimNetworkTest, DeletesNeedAdministratorRightsAndChangeTheTables) {
  const std::vector<platform::MibIpForwardRow> rows = ForwardRows();
  const platform::MibIpForwardRow defaultRoute = rows.front();
  platform::MibUnicastIpAddressRow address;
  platform::InitializeUnicastIpAddressEntry(&address);
  address.Address.Ipv4 = platform::SockaddrIn{};
  address.Address.Ipv4.sin_addr.S_addr = Value("192.168.1.23");
  address.InterfaceIndex = kEthernet;

  // The fixture does not raise the identity, so both deletes are refused and the table keeps its
  // size.
  EXPECT_EQ(platform::DeleteIpForwardEntry(defaultRoute), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::DeleteUnicastIpAddressEntry(address), platform::kErrorAccessDenied);
  EXPECT_EQ(ForwardRows().size(), rows.size());

  sim::SetCurrentIdentity(sim::kElevatedUser);
  EXPECT_EQ(platform::DeleteIpForwardEntry(defaultRoute), platform::kNoError);
  // A second delete of the same row finds nothing.
  EXPECT_EQ(platform::DeleteIpForwardEntry(defaultRoute), platform::kErrorNotFound);
  EXPECT_FALSE(HasRoute("0.0.0.0/0 via 192.168.1.1 if=12 metric=25"));
  EXPECT_EQ(platform::DeleteUnicastIpAddressEntry(address), platform::kNoError);
  EXPECT_EQ(platform::DeleteUnicastIpAddressEntry(address), platform::kErrorNotFound);
  // Deleting the Ethernet's only address takes every route on interface 12 with it.
  for (const std::string& route : RouteTexts()) {
    EXPECT_EQ(route.find("if=12"), std::string::npos) << "the address took along " << route;
  }
}

TEST_F(SimNetworkTest, TheInterfaceEntryHoldsTheAdaptersMetric) {
  // Setting a metric turns the automatic metric off; setting nullopt afterwards gives back the
  // automatic 25.
  ChangeNetwork([](sim::Network& network) { sim::SetInterfaceMetric(network, kEthernet, 7); });
  platform::MibIpInterfaceRow row;
  row.Family = platform::kAfInet;
  row.InterfaceIndex = kEthernet;
  ASSERT_EQ(platform::GetIpInterfaceEntry(&row), platform::kNoError);
  EXPECT_EQ(row.Metric, 7u);
  EXPECT_FALSE(row.UseAutomaticMetric);
  EXPECT_TRUE(row.Connected);

  ChangeNetwork(
      [](sim::Network& network) { sim::SetInterfaceMetric(network, kEthernet, std::nullopt); });
  platform::MibIpInterfaceRow byLuid;
  byLuid.Family = platform::kAfInet;
  // The LUID alone finds the interface, with no index given.
  byLuid.InterfaceLuid = row.InterfaceLuid;
  ASSERT_EQ(platform::GetIpInterfaceEntry(&byLuid), platform::kNoError);
  EXPECT_EQ(byLuid.Metric, 25u);
  EXPECT_TRUE(byLuid.UseAutomaticMetric);

  platform::MibIpInterfaceRow missing;
  missing.Family = platform::kAfInet;
  missing.InterfaceIndex = 99;
  EXPECT_EQ(platform::GetIpInterfaceEntry(&missing), platform::kErrorNotFound);
}

TEST_F(SimNetworkTest, FaultRulesMakeTheReadsFail) {
  // Each rule applies to its call's first use only: the second GetIpForwardTable returns its
  // ordinary sizing answer. The rule's "AF_INET" does not match the AF_UNSPEC call.
  sim::AddFaultRule({"GetIpForwardTable", "AF_INET", "", 1, 1, 8});
  sim::AddFaultRule({"GetAdaptersAddresses", "AF_INET", "", 1, 1, 8});
  std::uint32_t size = 0;
  EXPECT_EQ(platform::GetIpForwardTable(nullptr, &size, true), 8u);
  EXPECT_EQ(platform::GetIpForwardTable(nullptr, &size, true), platform::kErrorInsufficientBuffer);
  EXPECT_EQ(platform::GetAdaptersAddresses(platform::kAfUnspec, 0, nullptr, &size),
            platform::kErrorBufferOverflow)
      << "the rule names another family";
  EXPECT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, 0, nullptr, &size), 8u);
}

TEST_F(SimNetworkTest, AdaptersGoWithTheirRoutesAndWithTheProcessThatKeepsThem) {
  ChangeNetwork([](sim::Network& network) {
    // The owner is a process that does not run on the machine, so the adapter is gone once the
    // transaction ends.
    const std::uint32_t tunnel = sim::AddWintunAdapter(network, "Norvane", "", "Norvane WinTUN",
                                                       "SWD\\Wintun\\x", sim::Owner{999999, 1});
    sim::Adapter* adapter = sim::FindAdapterByIndex(network, tunnel);
    EXPECT_EQ(adapter->ifType, sim::kWintunType);
    EXPECT_FALSE(adapter->connected);
    sim::AddIpv4Address(network, tunnel, {Ip("10.0.85.2"), 24});
  });
  const sim::Network network = sim::Read<sim::Network>();
  ASSERT_EQ(network.adapters.size(), 2u) << "the keeping process does not run";
  // No route is left on index 13, the tunnel's index.
  for (const sim::Ipv4Route& route : network.ipv4Routes) EXPECT_NE(route.ifIndex, 13u);

  ChangeNetwork([](sim::Network& changed) {
    // Removing the Ethernet removes its routes along with it.
    EXPECT_TRUE(sim::RemoveAdapter(changed, sim::FindAdapterByIndex(changed, kEthernet)->luid));
  });
  for (const sim::Ipv4Route& route : sim::Read<sim::Network>().ipv4Routes) {
    EXPECT_NE(route.ifIndex, kEthernet);
  }
}

TEST_F(SimNetworkTest, DocumentsRoundTripTheirText) {
  sim::Network network = sim::Read<sim::Network>();
  // A comma and a percent sign in the name, and an owner, must survive encoding and decoding.
  network.adapters[1].friendlyName = "Ethernet 2, the % one";
  network.adapters[1].ipv6DnsServers = {*sim::ParseIpv6("2001:db8::53")};
  network.adapters[1].owner = sim::Owner{42, 7};
  network.ipv6Routes.push_back({{}, 0, *sim::ParseIpv6("fe80::1"), kEthernet, 256});
  sim::Network decoded;
  std::string error;
  ASSERT_TRUE(decoded.DecodeBody(network.EncodeBody(), &error)) << error;
  EXPECT_EQ(decoded, network);

  sim::FirewallRules rules;
  rules.rules.push_back({"Rule with spaces", "Out", "Block", "UDP", "53", "Any", "Public", false});
  sim::FirewallRules decodedRules;
  ASSERT_TRUE(decodedRules.DecodeBody(rules.EncodeBody(), &error)) << error;
  EXPECT_EQ(decodedRules, rules);

  sim::NameTable names;
  sim::SetHostAddresses(names, "vpn.example.com", {Ip("203.0.113.1"), Ip("203.0.113.2")});
  sim::NameTable decodedNames;
  ASSERT_TRUE(decodedNames.DecodeBody(names.EncodeBody(), &error)) << error;
  EXPECT_EQ(decodedNames, names);

  // Each body is malformed, so decoding must fail instead of giving back a partial network.
  for (const char* body : {"adapter index=x\n", "route4 dest=1.2.3.4\n", "tunnel a=b\n"}) {
    sim::Network broken;
    EXPECT_FALSE(broken.DecodeBody(body, &error)) << body;
  }
}

TEST_F(SimNetworkTest, NamesResolveFromTheMachineAfterWinsockStarts) {
  sim::Transact([](sim::Transaction& transaction) {
    // Stored in capitals but looked up in lower case below, so the lookup ignores case.
    sim::SetHostAddresses(transaction.Get<sim::NameTable>(), "VPN.example.com",
                          {Ip("203.0.113.1"), Ip("203.0.113.2")});
    return 0u;
  });
  const auto resolve = [](const char* name, std::vector<std::string>* addresses) {
    platform::AddrInfo hints;
    hints.ai_family = platform::kAfInet;
    hints.ai_socktype = platform::kSockStream;
    platform::AddrInfo* results = nullptr;
    const int error = platform::getaddrinfo(name, nullptr, &hints, &results);
    for (auto* result = results; result != nullptr; result = result->ai_next) {
      addresses->push_back(
          Dotted(reinterpret_cast<platform::SockaddrIn*>(result->ai_addr)->sin_addr.S_addr));
    }
    // freeaddrinfo is called only when there is a result list, since the failing calls leave
    // results null.
    if (results != nullptr) platform::freeaddrinfo(results);
    return error;
  };
  std::vector<std::string> addresses;
  // Before WSAStartup, getaddrinfo refuses with kWsaNotInitialised.
  EXPECT_EQ(resolve("vpn.example.com", &addresses), platform::kWsaNotInitialised);

  platform::WsaData data;
  ASSERT_EQ(platform::WSAStartup(platform::kWinsockVersion22, &data), 0);
  EXPECT_EQ(data.wVersion, platform::kWinsockVersion22);
  EXPECT_EQ(resolve("vpn.example.com", &addresses), 0);
  EXPECT_EQ(resolve("192.0.2.9", &addresses), 0);
  EXPECT_EQ(resolve("localhost", &addresses), 0);
  // The vector collects results across the calls: the two table addresses, the numeric literal
  // passed through unchanged, and localhost as 127.0.0.1.
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "192.0.2.9", "127.0.0.1"}));
  EXPECT_EQ(resolve("example.org", &addresses), platform::kWsaHostNotFound)
      << "nothing resolves from outside the machine";
  EXPECT_EQ(platform::WSACleanup(), 0);
}

// The sim's tools, run through cmd.exe as the engine runs them.
class SimNetworkToolsTest : public SimNetworkTest {
 protected:
  // Runs after the fixture's TestMachine is built, so the elevated identity applies to the fresh
  // machine.
  void SetUp() override { sim::SetCurrentIdentity(sim::kElevatedUser); }

  // Adds a connected tunnel with an empty owner and returns its index, which is 13 on the seeded
  // machine in the tests below.
  std::uint32_t AddTunnel(const std::string& name) {
    std::uint32_t ifIndex = 0;
    ChangeNetwork([&](sim::Network& network) {
      ifIndex = sim::AddWintunAdapter(network, name, "", "Norvane WinTUN", "", sim::Owner{});
      sim::SetAdapterConnected(network, sim::FindAdapterByIndex(network, ifIndex)->luid, true);
    });
    return ifIndex;
  }
};

struct ToolCase {
  std::string command;
  std::uint32_t exitCode;
  std::string output;
};

void ExpectTools(const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    const norvane::test::Finished run = RunCmd(c.command);
    // ASSERT ends the loop at the first command that could not start, so the cases after it are
    // not run.
    ASSERT_TRUE(run.started) << c.command;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.command;
    EXPECT_EQ(run.out, c.output) << c.command;
  }
}

TEST_F(SimNetworkToolsTest, RouteAddsAndDeletesWithRouteExesMessages) {
  ExpectTools({
      {"route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1", 0, " OK!\r\n"},
      {"route add 8.8.8.8 mask 255.255.255.255 192.168.1.254 metric 3", 0, " OK!\r\n"},
      {"route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1", 1,
       "The route addition failed: The object already exists.\r\n"},
      {"route ADD 9.9.9.9 MASK 255.255.255.255 172.16.0.1 METRIC 1", 1,
       "The route addition failed: Either the interface index is wrong or the gateway does not "
       "lie on the same network as the interface. Check the IP Address Table for the machine.\r\n"},
      {"route ADD 192.168.5.5 MASK 255.255.255.0 192.168.1.1 METRIC 1", 1,
       "The route addition failed: The specified mask parameter is invalid. (Destination & Mask) "
       "!= Destination.\r\n"},
      {"route ADD 999.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1", 1,
       "Route: bad destination address 999.1.1.1\r\n"},
      {"route ADD 9.9.9.9 MASK 255.255.255.255 192.168.1.1 METRIC x", 1,
       "Route: bad argument x\r\n"},
  });
  // Stored metrics add the interface's 25: METRIC 1 becomes 26 and metric 3 becomes 28. The same
  // destination through another gateway is a second route, while the exact duplicate is refused.
  EXPECT_TRUE(HasRoute("8.8.8.8/32 via 192.168.1.1 if=12 metric=26"));
  EXPECT_TRUE(HasRoute("8.8.8.8/32 via 192.168.1.254 if=12 metric=28"));

  // DELETE with only a destination removes every route to it, both gateways here, so the repeat
  // finds nothing.
  ExpectTools({
      {"route DELETE 8.8.8.8", 0, " OK!\r\n"},
      {"route DELETE 8.8.8.8", 1, "The route deletion failed: Element not found.\r\n"},
  });
  EXPECT_FALSE(HasRoute("8.8.8.8/32 via 192.168.1.1 if=12 metric=26"));
  EXPECT_FALSE(HasRoute("8.8.8.8/32 via 192.168.1.254 if=12 metric=28"));
}

TEST_F(SimNetworkToolsTest, NetshConfiguresTheTunnelAsTheEngineAsksIt) {
  const std::uint32_t tunnel = AddTunnel("Norvane");
  ChangeNetwork([&](sim::Network& network) {
    sim::FindAdapterByIndex(network, tunnel)->adminEnabled = false;
  });
  ExpectTools({
      {"netsh interface set interface name=\"Norvane\" admin=ENABLED", 0, ""},
      {"netsh interface ip set address name=\"Norvane\" source=static addr=10.0.85.2 "
       "mask=255.255.255.0 gateway=none",
       0, ""},
      {"netsh interface ipv4 set interface interface=\"Norvane\" metric=1", 0, "Ok.\r\n\r\n"},
      {"netsh interface ip add route 0.0.0.0/0 \"Norvane\" 10.0.85.1 metric=1", 0, "Ok.\r\n\r\n"},
      {"netsh interface ip add route 0.0.0.0/0 \"Norvane\" 10.0.85.1 metric=1", 1,
       "The object already exists.\r\n\r\n"},
  });
  // The default route's metric is route 1 plus interface 1, giving 2. The address's on-link route
  // is 256 plus 1, giving 257.
  EXPECT_TRUE(HasRoute("0.0.0.0/0 via 10.0.85.1 if=13 metric=2"));
  EXPECT_TRUE(HasRoute("10.0.85.0/24 via 10.0.85.2 if=13 metric=257"));

  // A new address with gateway=none replaces the old address's on-link route and drops the default
  // route through 10.0.85.1.
  ExpectTools({
      {"netsh interface ip set address name=\"Norvane\" source=static addr=10.0.86.2 "
       "mask=255.255.255.0 gateway=none",
       0, ""},
  });
  EXPECT_FALSE(HasRoute("0.0.0.0/0 via 10.0.85.1 if=13 metric=2")) << "gateway=none";
  EXPECT_FALSE(HasRoute("10.0.85.0/24 via 10.0.85.2 if=13 metric=257")) << "the old address";
  EXPECT_TRUE(HasRoute("10.0.86.0/24 via 10.0.86.2 if=13 metric=257"));
}

TEST_F(SimNetworkToolsTest, NetshManagesFirewallRulesByName) {
  const std::string add =
      "netsh advfirewall firewall add rule name=\"Norvane Proxy Sharing\" dir=in action=allow "
      "protocol=TCP localport=1080,8080 profile=private,domain remoteip=LocalSubnet";
  // Adding the same rule twice succeeds both times and stores two rules under one name.
  ExpectTools({{add, 0, "Ok.\r\n\r\n"}, {add, 0, "Ok.\r\n\r\n"}});
  const std::vector<sim::FirewallRule> rules = sim::Read<sim::FirewallRules>().rules;
  ASSERT_EQ(rules.size(), 2u) << "a name may stand for several rules";
  // The profiles print as Domain,Private although they were given as private,domain.
  EXPECT_EQ(sim::FirewallRuleText(rules[0]),
            "\n"
            "Rule Name:                            Norvane Proxy Sharing\n"
            "----------------------------------------------------------------------\n"
            "Enabled:                              Yes\n"
            "Direction:                            In\n"
            "Profiles:                             Domain,Private\n"
            "Grouping:                             \n"
            "LocalIP:                              Any\n"
            "RemoteIP:                             LocalSubnet\n"
            "Protocol:                             TCP\n"
            "LocalPort:                            1080,8080\n"
            "RemotePort:                           Any\n"
            "Edge traversal:                       No\n"
            "Action:                               Allow\n");
  // show matches the name without regard to case and lists both rules. delete removes both at
  // once, so the repeat finds no rule.
  ExpectTools({
      {"netsh advfirewall firewall show rule name=\"norvane proxy sharing\"", 0,
       sim::WithCrLf(sim::FirewallRuleText(rules[0]) + sim::FirewallRuleText(rules[1]) +
                     "Ok.\n\n")},
      {"netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"", 0,
       "\r\nDeleted 2 rule(s).\r\nOk.\r\n\r\n"},
      {"netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"", 1,
       "No rules match the specified criteria.\r\n"},
  });
}

TEST_F(SimNetworkToolsTest, ToolsRefuseUnknownInterfacesMalformedLinesAndStandardUsers) {
  const std::string syntax =
      "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n";
  // An unknown name gets a different message from set address than from set interface.
  ExpectTools({
      {"netsh interface ip set address name=\"Nope\" source=static addr=10.0.85.2 "
       "mask=255.255.255.0 gateway=none",
       1, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {"netsh interface set interface name=\"Nope\" admin=ENABLED", 1,
       "An interface with this name is not registered with the router.\r\n"},
      {"netsh interface ipv4 set interface interface=\"Ethernet\" metric=many", 1, syntax},
      {"netsh interface ip add route 0.0.0.0 \"Ethernet\" 192.168.1.1", 1, syntax},
      {"netsh advfirewall firewall add rule name=x dir=sideways action=allow", 1, syntax},
      {"netsh interface ip set winsservers x", 1,
       "The following command was not found: interface ip set winsservers x.\r\n"},
  });

  sim::SetCurrentIdentity(sim::kStandardUser);
  const std::string elevation =
      "The requested operation requires elevation (Run as administrator).\r\n\r\n";
  ExpectTools({
      {"route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1", 1,
       "The requested operation requires elevation.\r\n"},
      {"route DELETE 0.0.0.0", 1, "The requested operation requires elevation.\r\n"},
      {"netsh interface ipv4 set interface interface=\"Ethernet\" metric=1", 1, elevation},
      {"netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"", 1, elevation},
      {"netsh advfirewall firewall show rule name=all", 1,
       "No rules match the specified criteria.\r\n"},
  });
  EXPECT_TRUE(HasRoute("0.0.0.0/0 via 192.168.1.1 if=12 metric=25"));
  EXPECT_EQ(RunCmd("route PRINT").exitCode, 0u);
}

TEST_F(SimNetworkToolsTest, IpconfigListsAnIpv6GatewayFirstAndTheIpv4OneUnderIt) {
  ChangeNetwork([](sim::Network& network) {
    // An IPv6 default route with next hop fe80::1 on the Ethernet, which ipconfig shows with the
    // interface index as zone.
    network.ipv6Routes.push_back({{}, 0, *sim::ParseIpv6("fe80::1"), kEthernet, 256});
  });
  AddTunnel("Norvane");
  const norvane::test::Finished run = RunCmd("ipconfig");
  EXPECT_EQ(run.exitCode, 0u);
  // The IPv6 gateway comes first with zone %12, and the IPv4 gateway is indented under it.
  // Loopback is not listed, and the tunnel has no address, so it shows only an empty gateway.
  EXPECT_EQ(run.out,
            "\r\nWindows IP Configuration\r\n\r\n\r\n"
            "Ethernet adapter Ethernet:\r\n\r\n"
            "   Connection-specific DNS Suffix  . : \r\n"
            "   IPv4 Address. . . . . . . . . . . : 192.168.1.23\r\n"
            "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
            "   Default Gateway . . . . . . . . . : fe80::1%12\r\n"
            "                                       192.168.1.1\r\n\r\n"
            "Unknown adapter Norvane:\r\n\r\n"
            "   Connection-specific DNS Suffix  . : \r\n"
            "   Default Gateway . . . . . . . . . : \r\n\r\n");
}

}  // namespace
