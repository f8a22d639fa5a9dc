// IP Helper and Winsock reads as Windows (and Wine) and the simulated host
// answer them alike. Only reads: nothing here changes the machine's network,
// and no name leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/winsock.h"
#include "tests/support/test_machine.h"

namespace {

// Requests prefix lengths and leaves out the DNS server and multicast lists; the adapter test
// checks that both lists come back null, so dropping either skip flag would fail it.
constexpr std::uint32_t kTunnelCheckFlags = platform::kGaaFlagIncludePrefix |
                                            platform::kGaaFlagSkipDnsServer |
                                            platform::kGaaFlagSkipMulticast;

std::uint32_t HostOrder(std::uint32_t value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// A failed inet_ntop yields an empty string rather than a null pointer, so a comparison fails
// instead of building a std::string from null.
std::string Dotted(const platform::InAddr& address) {
  char text[platform::kInetAddrStrLen] = {};
  const char* written = platform::inet_ntop(platform::kAfInet, &address, text, sizeof text);
  return written != nullptr ? written : "";
}

class NetworkBoundaryTest : public ::testing::Test {
 protected:
  norvane::test::TestMachine machine_;
};

TEST_F(NetworkBoundaryTest, TheAdapterListTakesASizeQueryAndOneRead) {
  std::uint32_t size = 0;
  // A null buffer with size zero is the size query: it must report overflow and write the needed
  // byte count into size.
  ASSERT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, kTunnelCheckFlags, nullptr, &size),
            platform::kErrorBufferOverflow);
  ASSERT_GT(size, sizeof(platform::IpAdapterAddresses));
  // The buffer is counted in 64-bit words, which gives the list 8-byte alignment and rounds up: a
  // size of 1000 gives 126 words, 1008 bytes.
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  auto* list = reinterpret_cast<platform::IpAdapterAddresses*>(buffer.data());
  // A buffer that holds one adapter record but not the whole list must fail the same way and
  // report the same size as the first query.
  std::uint32_t tooSmall = sizeof(platform::IpAdapterAddresses);
  EXPECT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, kTunnelCheckFlags, list, &tooSmall),
            platform::kErrorBufferOverflow);
  EXPECT_EQ(tooSmall, size);
  ASSERT_EQ(platform::GetAdaptersAddresses(platform::kAfInet, kTunnelCheckFlags, list, &size),
            platform::kNoError);

  bool loopback = false;
  for (const platform::IpAdapterAddresses* adapter = list; adapter != nullptr;
       adapter = adapter->Next) {
    ASSERT_NE(adapter->FriendlyName, nullptr);
    EXPECT_EQ(adapter->FirstDnsServerAddress, nullptr) << "skipped";
    EXPECT_EQ(adapter->FirstMulticastAddress, nullptr) << "skipped";
    // Only the loopback adapter's addresses are checked; because the family asked for is IPv4,
    // each of its unicast entries must be an IPv4 socket address.
    if (adapter->IfType != platform::kIfTypeSoftwareLoopback) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      ASSERT_EQ(unicast->Address.lpSockaddr->sa_family, platform::kAfInet);
      const auto* address =
          reinterpret_cast<const platform::SockaddrIn*>(unicast->Address.lpSockaddr);
      loopback = loopback ||
                 (Dotted(address->sin_addr) == "127.0.0.1" && unicast->OnLinkPrefixLength == 8);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST_F(NetworkBoundaryTest, TheForwardTableComesSortedAndTheBestRouteFollowsTheDefaultRoutes) {
  std::uint32_t size = 0;
  // The third argument asks for a sorted table; the call with a null buffer reports the size
  // needed through size.
  ASSERT_EQ(platform::GetIpForwardTable(nullptr, &size, true), platform::kErrorInsufficientBuffer);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  auto* table = reinterpret_cast<platform::MibIpForwardTable*>(buffer.data());
  ASSERT_EQ(platform::GetIpForwardTable(table, &size, true), platform::kNoError);
  ASSERT_GT(table->dwNumEntries, 0u);

  const platform::MibIpForwardRow* rows = table->table;
  std::vector<std::uint32_t> defaultInterfaces;
  for (std::uint32_t i = 0; i < table->dwNumEntries; ++i) {
    if (i > 0) {
      // Destinations are stored in network order, so they are compared through HostOrder;
      // comparing raw values on a little-endian host would order them by their last byte.
      EXPECT_LE(HostOrder(rows[i - 1].dwForwardDest), HostOrder(rows[i].dwForwardDest));
    }
    // A destination and mask of zero mark a default route, whose interface is collected.
    if (rows[i].dwForwardDest == 0 && rows[i].dwForwardMask == 0) {
      defaultInterfaces.push_back(rows[i].dwForwardIfIndex);
    }
  }
  if (defaultInterfaces.empty()) GTEST_SKIP() << "the machine has no default route";

  platform::InAddr probe;
  // GetBestRoute takes the destination in network order, as inet_pton writes it; the chosen row's
  // interface must be one that carries a default route.
  ASSERT_EQ(platform::inet_pton(platform::kAfInet, "1.0.0.1", &probe), 1);
  platform::MibIpForwardRow best;
  ASSERT_EQ(platform::GetBestRoute(probe.S_addr, 0, &best), platform::kNoError);
  EXPECT_NE(std::find(defaultInterfaces.begin(), defaultInterfaces.end(), best.dwForwardIfIndex),
            defaultInterfaces.end());
}

TEST_F(NetworkBoundaryTest, TheSecondGenerationTableHoldsPrefixesOfItsFamily) {
  for (const std::uint16_t family : {platform::kAfInet, platform::kAfInet6}) {
    platform::MibIpForwardTable2* table = nullptr;
    const std::uint32_t result = platform::GetIpForwardTable2(family, &table);
    // A machine without IPv6 routes may answer not found; only for IPv6 is that skipped.
    if (family == platform::kAfInet6 && result == platform::kErrorNotFound) continue;
    ASSERT_EQ(result, platform::kNoError) << family;
    for (std::uint32_t i = 0; i < table->NumEntries; ++i) {
      const platform::IpAddressPrefix& prefix = (table->Table + i)->DestinationPrefix;
      EXPECT_EQ(prefix.Prefix.si_family, family);
      EXPECT_LE(prefix.PrefixLength, family == platform::kAfInet ? 32 : 128);
    }
    platform::FreeMibTable(table);
  }
}

TEST_F(NetworkBoundaryTest, AddressTextConvertsBothWays) {
  // 999 is out of range for an octet, three parts are too few, and empty text is no address, so
  // inet_pton returns 0 for each; the valid ones must print back unchanged.
  const std::pair<const char*, int> ipv4[] = {
      {"10.0.85.2", 1}, {"255.255.255.255", 1}, {"999.1.1.1", 0}, {"10.0.85", 0}, {"", 0}};
  for (const auto& [text, result] : ipv4) {
    platform::InAddr address;
    EXPECT_EQ(platform::inet_pton(platform::kAfInet, text, &address), result) << text;
    if (result == 1) {
      EXPECT_EQ(Dotted(address), text);
    }
  }
  platform::InAddr tunnel;
  platform::inet_pton(platform::kAfInet, "10.0.85.2", &tunnel);
  EXPECT_EQ(HostOrder(tunnel.S_addr), 0x0A005502u) << "network byte order";

  platform::In6Addr address6;
  ASSERT_EQ(platform::inet_pton(platform::kAfInet6, "fe80::1", &address6), 1);
  char text6[platform::kInet6AddrStrLen] = {};
  EXPECT_STREQ(platform::inet_ntop(platform::kAfInet6, &address6, text6, sizeof text6), "fe80::1");
  char tooSmall[4];
  EXPECT_EQ(platform::inet_ntop(platform::kAfInet, &tunnel, tooSmall, sizeof tooSmall), nullptr);
}

TEST_F(NetworkBoundaryTest, LocalNamesResolveToIpv4AfterWinsockStarts) {
  platform::WsaData data;
  // Winsock must be started before getaddrinfo and cleaned up after; version 2.2 is asked for and
  // must be granted.
  ASSERT_EQ(platform::WSAStartup(platform::kWinsockVersion22, &data), 0);
  EXPECT_EQ(data.wVersion, platform::kWinsockVersion22);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    platform::AddrInfo hints;
    hints.ai_family = platform::kAfInet;
    hints.ai_socktype = platform::kSockStream;
    platform::AddrInfo* results = nullptr;
    ASSERT_EQ(platform::getaddrinfo(name, nullptr, &hints, &results), 0) << name;
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->ai_family, platform::kAfInet);
    EXPECT_EQ(Dotted(reinterpret_cast<const platform::SockaddrIn*>(results->ai_addr)->sin_addr),
              "127.0.0.1");
    platform::freeaddrinfo(results);
  }
  EXPECT_EQ(platform::WSACleanup(), 0);
}

}  // namespace
