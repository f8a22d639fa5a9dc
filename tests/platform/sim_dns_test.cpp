// The simulated machine's DNS: adapter DNS servers and their source (the
// NameServer setting GetInterfaceDnsSettings reports), netsh's DNS forms, the interface metric
// writes, the resolver behind getaddrinfo, the cache flush, the DNS client's registry keys, and the
// process calls that DNS leak protection's tests rely on (the UTF-16 command line, fault rules on
// process creation, kill and hang faults).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dnsapi.h"
#include "platform/iphlpapi.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sim/dns_client.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/network.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace sim = platform::sim;

using norvane::test::RunCmd;
using norvane::test::TestMachine;

// Index of the seeded machine's Ethernet adapter; the tests below find that adapter by this index
// and by the name "Ethernet".
constexpr std::uint32_t kEthernetIndex = 12;

// Callers pass only well-formed literals, because the parse result is dereferenced without a
// check.
sim::Ipv4Address V4(const char* text) {
  return *sim::ParseIpv4(text);
}

sim::Ipv6Address V6(const char* text) {
  return *sim::ParseIpv6(text);
}

// Turns addresses into dotted text so that assertions compare strings, which gtest prints readably
// on failure.
std::vector<std::string> Dotted(const std::vector<sim::Ipv4Address>& addresses) {
  std::vector<std::string> texts;
  for (const sim::Ipv4Address address : addresses) texts.push_back(sim::FormatIpv4(address));
  return texts;
}

class SimDnsTest : public ::testing::Test {
 protected:
  // machine_ is constructed before this body runs, so each test starts on a fresh machine as an
  // elevated user, and can write the network, registry and name table.
  SimDnsTest() { sim::SetCurrentIdentity(sim::kElevatedUser); }

  // Runs the change inside one transaction and fails the test unless the transaction reports
  // success, so that a change that did not commit is not mistaken for one that did.
  static void Change(const std::function<void(sim::Network&)>& change) {
    ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
                change(transaction.Get<sim::Network>());
                return sim::kTransactionSucceeded;
              }),
              sim::kTransactionSucceeded);
  }

  // Reads a copy of the network and returns a copy of the adapter, so the result does not follow
  // later changes; call it again after each change to see the new state.
  static sim::Adapter Ethernet() {
    sim::Network network = sim::Read<sim::Network>();
    return *sim::FindAdapterByIndex(network, kEthernetIndex);
  }

  static void SetNames(const char* name, std::vector<sim::IpAddress> servers) {
    sim::Transact([&](sim::Transaction& transaction) {
      sim::SetHostAddresses(transaction.Get<sim::NameTable>(), name, {V4("203.0.113.7")},
                            std::move(servers));
      return sim::kTransactionSucceeded;
    });
  }

  // A Wintun adapter "Norvane" up, with DNS 9.9.9.9 and the lowest metric.
  static void AddTunnel() {
    Change([&](sim::Network& network) {
      const std::uint32_t index =
          sim::AddWintunAdapter(network, "Norvane", "", "Norvane WinTUN", "SWD\\Wintun\\x", {});
      sim::Adapter* tunnel = sim::FindAdapterByIndex(network, index);
      // A freshly added tunnel adapter is not connected, so it is connected here, because the
      // resolver skips disconnected adapters.
      sim::SetAdapterConnected(network, tunnel->luid, true);
      tunnel->ipv4DnsServers = {V4("9.9.9.9")};
      sim::SetInterfaceMetric(network, index, 1);
    });
  }

  // The Ethernet's NameServer setting for the family: IPv4's as
  // GetInterfaceDnsSettings reports it (which refuses input flags), IPv6's
  // as the IPv6 stack's interface key holds it.
  static std::string NameServer(bool ipv6) {
    if (ipv6) {
      const std::wstring key =
          L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" +
          sim::WideFromUtf8(Ethernet().adapterName);
      platform::UniqueHkey opened;
      EXPECT_EQ(platform::RegOpenKeyExW(platform::kHkeyLocalMachine, key.c_str(), 0,
                                        platform::kKeyQueryValue, opened.Put()),
                platform::kErrorSuccess);
      wchar_t text[256] = {};
      std::uint32_t type = 0;
      // One wchar_t is held back from the size given, so the zeroed buffer keeps a terminator even
      // when the value fills the space offered.
      std::uint32_t size = sizeof text - sizeof(wchar_t);
      EXPECT_EQ(platform::RegQueryValueExW(opened.Get(), L"NameServer", &type,
                                           reinterpret_cast<std::uint8_t*>(text), &size),
                platform::kErrorSuccess);
      EXPECT_EQ(type, platform::kRegSz);
      return sim::Utf8FromWide(text);
    }
    platform::Guid guid;
    EXPECT_EQ(platform::ConvertInterfaceLuidToGuid(Ethernet().luid, &guid), platform::kNoError);
    platform::DnsInterfaceSettings settings;
    // Any nonzero input flag is refused, so the call is tried first with 1 to check the refusal
    // and then with 0 to read the value.
    settings.Flags = 1;
    EXPECT_EQ(platform::GetInterfaceDnsSettings(guid, &settings), platform::kErrorInvalidParameter);
    settings.Flags = 0;
    EXPECT_EQ(platform::GetInterfaceDnsSettings(guid, &settings), platform::kNoError);
    const std::string text = sim::Utf8FromWide(settings.NameServer);
    // The text is copied before the free, because the free releases NameServer and sets it to
    // null, as the next line checks.
    platform::FreeInterfaceDnsSettings(&settings);
    EXPECT_EQ(settings.NameServer, nullptr);
    return text;
  }

  TestMachine machine_;
};

TEST_F(SimDnsTest, AdaptersUseTheServersSetByHandElseThoseOfTheirLeaseOrNetwork) {
  // The seeded Ethernet has no hand-set servers, so the servers in use fall back to its lease's
  // 192.168.1.1.
  const sim::Adapter home = Ethernet();
  EXPECT_TRUE(home.ipv4DnsServers.empty());
  EXPECT_EQ(Dotted(sim::Ipv4DnsServersInUse(home)), (std::vector<std::string>{"192.168.1.1"}));

  // A bare adapter shows the order of choice. Hand-set servers win; otherwise IPv4 uses the DHCP
  // lease only while DHCP is on, and IPv6 uses announced servers whatever the DHCP flag.
  sim::Adapter adapter;
  adapter.dhcpIpv4DnsServers = {V4("10.0.0.1")};
  adapter.announcedIpv6DnsServers = {V6("fe80::1")};
  EXPECT_TRUE(sim::Ipv4DnsServersInUse(adapter).empty()) << "a lease counts only with DHCP on";
  EXPECT_EQ(sim::Ipv6DnsServersInUse(adapter), (std::vector{V6("fe80::1")}));
  adapter.dhcpEnabled = true;
  EXPECT_EQ(Dotted(sim::Ipv4DnsServersInUse(adapter)), (std::vector<std::string>{"10.0.0.1"}));
  adapter.ipv4DnsServers = {V4("1.2.3.4")};
  adapter.ipv6DnsServers = {V6("2001:db8::53")};
  EXPECT_EQ(Dotted(sim::Ipv4DnsServersInUse(adapter)), (std::vector<std::string>{"1.2.3.4"}));
  EXPECT_EQ(sim::Ipv6DnsServersInUse(adapter), (std::vector{V6("2001:db8::53")}));
}

TEST_F(SimDnsTest, NetshChangesTheServersSetByHand) {
  struct Case {
    const char* command;
    std::vector<std::string> ipv4;
    std::vector<sim::Ipv6Address> ipv6;
  };
  const std::vector<Case> cases = {
      {"interface ipv4 set dns name=\"Ethernet\" static 127.0.0.1 primary validate=no",
       {"127.0.0.1"},
       {}},
      {"interface ipv4 add dns name=\"Ethernet\" 10.0.0.3 validate=no",
       {"127.0.0.1", "10.0.0.3"},
       {}},
      {"interface ipv4 add dns name=\"ethernet\" 10.0.0.2 index=2 validate=no",
       {"127.0.0.1", "10.0.0.2", "10.0.0.3"},
       {}},
      {"interface ip add dnsservers name=Ethernet address=10.0.0.9 index=9",
       {"127.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9"},
       {}},
      {"interface ipv4 delete dnsserver name=Ethernet 10.0.0.2",
       {"127.0.0.1", "10.0.0.3", "10.0.0.9"},
       {}},
      {"interface ipv6 set dns name=\"Ethernet\" static 2001:db8::53",
       {"127.0.0.1", "10.0.0.3", "10.0.0.9"},
       {V6("2001:db8::53")}},
      {"interface ipv6 add dns name=\"Ethernet\" 2001:db8::54 index=1",
       {"127.0.0.1", "10.0.0.3", "10.0.0.9"},
       {V6("2001:db8::54"), V6("2001:db8::53")}},
      {"interface ipv6 delete dns name=\"Ethernet\" all",
       {"127.0.0.1", "10.0.0.3", "10.0.0.9"},
       {}},
      {"interface ipv4 delete dns name=\"Ethernet\" all", {}, {}},
      {"interface ipv4 set dns name=\"Ethernet\" static 1.1.1.1", {"1.1.1.1"}, {}},
      {"interface ipv4 set dns name=\"Ethernet\" dhcp", {}, {}},
      {"interface ipv6 set dns name=\"Ethernet\" dhcp", {}, {}},
  };
  for (const Case& c : cases) {
    const norvane::test::Finished run = RunCmd(std::string("netsh ") + c.command);
    EXPECT_EQ(run.exitCode, 0u) << c.command << "\n" << run.out;
    EXPECT_EQ(Dotted(Ethernet().ipv4DnsServers), c.ipv4) << c.command;
    EXPECT_EQ(Ethernet().ipv6DnsServers, c.ipv6) << c.command;
    std::string ipv4;
    // Joins the expected servers with commas, which is how NameServer holds them; with no hand-set
    // servers the expected value is empty.
    for (const std::string& server : c.ipv4) ipv4 += (ipv4.empty() ? "" : ",") + server;
    std::string ipv6;
    for (const sim::Ipv6Address& server : c.ipv6) {
      ipv6 += (ipv6.empty() ? "" : ",") + sim::FormatIpv6(server);
    }
    EXPECT_EQ(NameServer(false), ipv4) << c.command;
    EXPECT_EQ(NameServer(true), ipv6) << c.command;
  }
  // After both "dhcp" commands the hand-set lists are empty, so the adapter is back on its lease's
  // server.
  EXPECT_EQ(Dotted(sim::Ipv4DnsServersInUse(Ethernet())), (std::vector<std::string>{"192.168.1.1"}))
      << "back on its lease";
}

TEST_F(SimDnsTest, NetshRefusesWhatItCannotApply) {
  const std::string syntax =
      "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n";
  struct Case {
    const char* command;
    std::string output;
  };
  RunCmd("netsh interface ipv4 set dns name=Ethernet static 10.0.0.1");
  const Case cases[] = {
      {"interface ipv4 set dns name=\"Nope\" static 10.0.0.1",
       "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {"interface ipv4 set dns name=Ethernet static 10.0.0", syntax},
      {"interface ipv4 set dns name=Ethernet static 2001:db8::1", syntax},
      {"interface ipv6 set dns name=Ethernet static 10.0.0.1", syntax},
      {"interface ipv4 set dns name=Ethernet static", syntax},
      {"interface ipv4 set dns name=Ethernet dhcp 10.0.0.1", syntax},
      {"interface ipv4 set dns name=Ethernet sometimes", syntax},
      {"interface ipv4 set dns name=Ethernet static 10.0.0.2 register=maybe", syntax},
      {"interface ipv4 add dns name=Ethernet 10.0.0.2 index=0", syntax},
      {"interface ipv4 add dns name=Ethernet 10.0.0.1", "The object already exists.\r\n\r\n"},
      {"interface ipv4 delete dns name=Ethernet 10.9.9.9", "Element not found.\r\n\r\n"},
      {"interface ipv4 delete dns name=Ethernet", syntax},
  };
  for (const Case& c : cases) {
    const norvane::test::Finished run = RunCmd(std::string("netsh ") + c.command);
    // Every refusal exits with 1. The messages differ in their trailing line breaks: the syntax
    // error ends in one CRLF, while "already exists" and "not found" end in two.
    EXPECT_EQ(run.exitCode, 1u) << c.command;
    EXPECT_EQ(run.out, c.output) << c.command;
  }
  sim::SetCurrentIdentity(sim::kStandardUser);
  EXPECT_EQ(RunCmd("netsh interface ipv4 set dns name=Ethernet dhcp").exitCode, 1u);
  EXPECT_EQ(Dotted(Ethernet().ipv4DnsServers), (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(SimDnsTest, AdapterListGivesTheServersInUseIpv4First) {
  Change([](sim::Network& network) {
    sim::Adapter* ethernet = sim::FindAdapterByIndex(network, kEthernetIndex);
    ethernet->ipv4DnsServers = {V4("10.0.0.1"), V4("10.0.0.2")};
    ethernet->announcedIpv6DnsServers = {V6("fe80::1")};
  });
  // Two-call read: the sizing call must report buffer overflow and give the size. The buffer is
  // made of 64-bit words to keep the structures aligned, and the +1 rounds a size that is not a
  // multiple of 8 up.
  const auto servers = [](std::uint32_t flags) {
    std::uint32_t size = 0;
    EXPECT_EQ(platform::GetAdaptersAddresses(platform::kAfUnspec, flags, nullptr, &size),
              platform::kErrorBufferOverflow);
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    auto* list = reinterpret_cast<platform::IpAdapterAddresses*>(buffer.data());
    EXPECT_EQ(platform::GetAdaptersAddresses(platform::kAfUnspec, flags, list, &size), 0u);
    std::vector<std::string> texts;
    for (; list != nullptr; list = list->Next) {
      if (list->IfIndex != kEthernetIndex) continue;
      for (auto* entry = list->FirstDnsServerAddress; entry != nullptr; entry = entry->Next) {
        char text[platform::kInet6AddrStrLen] = {};
        const auto* address = entry->Address.lpSockaddr;
        // inet_ntop takes the in_addr or in6_addr, not the sockaddr, so the bytes are picked by
        // family before formatting.
        const void* bytes =
            address->sa_family == platform::kAfInet
                ? static_cast<const void*>(
                      &reinterpret_cast<const platform::SockaddrIn*>(address)->sin_addr)
                : &reinterpret_cast<const platform::SockaddrIn6*>(address)->sin6_addr;
        platform::inet_ntop(address->sa_family, bytes, text, sizeof text);
        texts.push_back(text);
      }
    }
    return texts;
  };
  // Hand-set IPv4 servers come first in their own order, followed by the announced IPv6 server.
  EXPECT_EQ(servers(0), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fe80::1"}));
  EXPECT_TRUE(servers(platform::kGaaFlagSkipDnsServer).empty());
}

TEST_F(SimDnsTest, InterfaceMetricIsWrittenByAdministratorsOnly) {
  platform::MibIpInterfaceRow row;
  platform::InitializeIpInterfaceEntry(&row);
  row.Family = platform::kAfInet;
  row.InterfaceIndex = kEthernetIndex;
  ASSERT_EQ(platform::GetIpInterfaceEntry(&row), 0u);
  // Keeps the automatic metric so that the later switch back to automatic can be compared against
  // it.
  const std::uint32_t automatic = row.Metric;
  ASSERT_TRUE(row.UseAutomaticMetric);

  row.UseAutomaticMetric = false;
  row.Metric = 5000;
  ASSERT_EQ(platform::SetIpInterfaceEntry(row), 0u);
  EXPECT_EQ(Ethernet().ipv4Metric, 5000u);
  EXPECT_FALSE(Ethernet().automaticMetric);

  // With UseAutomaticMetric true, the metric of 7 in the row is not stored; the adapter returns to
  // its automatic value.
  row.UseAutomaticMetric = true;
  row.Metric = 7;
  ASSERT_EQ(platform::SetIpInterfaceEntry(row), 0u);
  EXPECT_EQ(Ethernet().ipv4Metric, automatic) << "the metric given is ignored";
  EXPECT_TRUE(Ethernet().automaticMetric);

  // With the LUID cleared and an index that no adapter has, the write finds no interface.
  platform::MibIpInterfaceRow missing = row;
  missing.InterfaceLuid = 0;
  missing.InterfaceIndex = 99;
  EXPECT_EQ(platform::SetIpInterfaceEntry(missing), platform::kErrorNotFound);
  // A fault rule on this call, matched by "AF_INET", makes the call return the rule's error
  // instead of writing.
  sim::FaultRule rule;
  rule.call = "SetIpInterfaceEntry";
  rule.match = "AF_INET";
  rule.error = 1168;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  EXPECT_EQ(platform::SetIpInterfaceEntry(row), 1168u);
  // A standard user's write is refused with access denied.
  sim::SetCurrentIdentity(sim::kStandardUser);
  EXPECT_EQ(platform::SetIpInterfaceEntry(row), platform::kErrorAccessDenied);
}

// What the machine's DNS client answers, and why.
TEST_F(SimDnsTest, NamesResolveOnlyThroughAServerTheMachineWouldAskAndThatKnowsThem) {
  // what names the case in failure output, arrange changes the fresh machine, and steps is the
  // resolver's trace: one line per server asked, in the order asked.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool resolves;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"the home router knows every name", [] {}, true, {"Ethernet 192.168.1.1: answers"}},
      {"a server that does not know the name ends the adapter's part",
       [] { SetNames("host.example", {V4("10.0.0.1")}); },
       false,
       {"Ethernet 192.168.1.1: does not know the name"}},
      {"nothing on the machine answers",
       [] {
         Change([](sim::Network& network) {
           sim::FindAdapterByIndex(network, kEthernetIndex)->ipv4DnsServers = {
               V4("127.0.0.1"), V4("192.168.1.23"), V4("192.168.1.1")};
         });
       },
       true,
       {"Ethernet 127.0.0.1: no answer (nothing serves DNS on the machine)",
        "Ethernet 192.168.1.23: no answer (nothing serves DNS on the machine)",
        "Ethernet 192.168.1.1: answers"}},
      {"a machine whose only DNS is 127.0.0.1 resolves nothing",
       [] {
         Change([](sim::Network& network) {
           sim::FindAdapterByIndex(network, kEthernetIndex)->ipv4DnsServers = {V4("127.0.0.1")};
         });
       },
       false,
       {"Ethernet 127.0.0.1: no answer (nothing serves DNS on the machine)"}},
      {"an unplugged adapter is not asked",
       [] {
         Change([](sim::Network& network) {
           sim::SetAdapterConnected(network, sim::FindAdapterByIndex(network, kEthernetIndex)->luid,
                                    false);
         });
       },
       false,
       {}},
      {"the lowest metric asks first",
       [] {
         AddTunnel();
         SetNames("host.example", {V4("9.9.9.9"), V4("192.168.1.1")});
       },
       true,
       {"Norvane 9.9.9.9: answers"}},
      {"a negative answer passes on to the next adapter",
       [] {
         AddTunnel();
         SetNames("host.example", {V4("192.168.1.1")});
       },
       true,
       {"Norvane 9.9.9.9: does not know the name", "Ethernet 192.168.1.1: answers"}},
  };
  for (const Case& c : cases) {
    // A new machine for each case, so one case's arrangement never reaches the next; the identity
    // is set again on it because arrange writes.
    TestMachine machine;
    sim::SetCurrentIdentity(sim::kElevatedUser);
    // By default every server the resolver asks knows host.example.
    SetNames("host.example", {});
    c.arrange();
    // The name is stored as "host.example" and asked for in capitals, so each case also checks
    // that the match ignores case.
    const sim::NameResolution resolution = sim::ResolveName("HOST.example");
    EXPECT_EQ(resolution.steps, c.steps) << c.what;
    EXPECT_EQ(Dotted(resolution.addresses),
              c.resolves ? std::vector<std::string>{"203.0.113.7"} : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(SimDnsTest, CacheFlushesSucceedFromSystem32AndFailOnlyByFault) {
  const norvane::test::Finished flush = RunCmd("ipconfig /flushdns");
  EXPECT_EQ(flush.exitCode, 0u);
  EXPECT_EQ(flush.out,
            "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
  // The switch is accepted in upper case as well.
  EXPECT_EQ(RunCmd("ipconfig /FLUSHDNS").exitCode, 0u);

  // Loads dnsapi through the platform loader and looks the flush entry up by name, the way a
  // caller outside the tests would reach it.
  const platform::Module dnsapi = platform::LoadLibraryW(platform::kDnsapiLibraryName);
  ASSERT_NE(dnsapi, nullptr) << platform::GetLastError();
  const auto flushCache = reinterpret_cast<platform::DnsFlushResolverCacheFunc*>(
      platform::GetProcAddress(dnsapi, platform::kDnsFlushResolverCacheName));
  ASSERT_NE(flushCache, nullptr);
  // The flush returns 1 on success. Under the fault rule it returns 0 and leaves the rule's error
  // for GetLastError.
  EXPECT_EQ(flushCache(), 1);
  sim::FaultRule rule;
  rule.call = "DnsFlushResolverCache";
  rule.error = platform::kErrorAccessDenied;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  EXPECT_EQ(flushCache(), 0);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  // This module gives no address for a name it does not export, here DnsQuery_W.
  EXPECT_EQ(platform::GetProcAddress(dnsapi, "DnsQuery_W"), nullptr);
  EXPECT_TRUE(platform::FreeLibrary(dnsapi));
}

TEST_F(SimDnsTest, NewMachineHasTheDnsClientsParametersKeyButNoPolicyKey) {
  const sim::Registry registry = sim::Read<sim::Registry>();
  EXPECT_TRUE(registry.Exists(sim::kDnscacheParametersKey));
  EXPECT_FALSE(registry.Exists(sim::kDnsClientPolicyKey));
}

TEST_F(SimDnsTest, CommonAppDataIsProgramDataUnlessAFaultSaysOtherwise) {
  wchar_t path[platform::kMaxPath] = {};
  EXPECT_EQ(
      platform::SHGetFolderPathW(platform::kCsidlCommonAppdata, platform::kShgfpTypeCurrent, path),
      platform::kSOk);
  EXPECT_EQ(std::wstring(path), L"C:\\ProgramData");
  sim::FaultRule rule;
  rule.call = "SHGetFolderPathW";
  // rule.error is unsigned, so the HRESULT is cast to fit; the faulted call then returns it
  // unchanged.
  rule.error = static_cast<std::uint32_t>(platform::kEFail);
  ASSERT_TRUE(sim::AddFaultRule(rule));
  EXPECT_EQ(platform::SHGetFolderPathW(platform::kCsidlCommonAppdata, 0, path), platform::kEFail);
}

TEST_F(SimDnsTest, DocumentsKeepTheNewDnsFieldsAndServersOfNames) {
  sim::Network network = sim::Read<sim::Network>();
  // Sets lease and announced servers on the seeded second adapter, so that encoding and decoding
  // must keep both lists.
  network.adapters[1].dhcpIpv4DnsServers = {V4("10.0.0.1"), V4("10.0.0.2")};
  network.adapters[1].announcedIpv6DnsServers = {V6("fe80::1")};
  sim::Network decoded;
  std::string error;
  ASSERT_TRUE(decoded.DecodeBody(network.EncodeBody(), &error)) << error;
  EXPECT_EQ(decoded, network);

  sim::NameTable names;
  // The servers that know the name mix IPv4 and IPv6, and the round trip must keep both.
  sim::SetHostAddresses(names, "a.example", {V4("203.0.113.1")}, {V4("9.9.9.9"), V6("::2")});
  sim::NameTable decodedNames;
  ASSERT_TRUE(decodedNames.DecodeBody(names.EncodeBody(), &error)) << error;
  EXPECT_EQ(decodedNames, names);
}

// A UTF-16 command line reaches netsh as it was given; the ANSI one is read
// in the machine's code page, which turns UTF-8 bytes into other letters.
TEST_F(SimDnsTest, ProgramsStartedWithAUtf16LineGetItUnchanged) {
  Change([](sim::Network& network) {
    sim::FindAdapterByIndex(network, kEthernetIndex)->friendlyName =
        "Ethernet caf\xC3\xA9 \xD0\x96";
  });
  const std::string command =
      "cmd.exe /C netsh interface ipv4 set dns name=\"Ethernet caf\xC3\xA9 \xD0\x96\" static "
      "10.0.0.1";
  // Writable gives a modifiable copy of the line, which CreateProcessA needs.
  std::vector<char> ansi = norvane::test::Writable(command);
  platform::ProcessInformation started;
  // The UTF-16 call names the interpreter explicitly; the ANSI call passes null and lets the
  // command line name cmd.exe.
  const std::wstring interpreter = platform::GetSystemDirectoryW() + L"\\cmd.exe";
  std::wstring wide = sim::WideFromUtf8(command);
  // The ANSI run comes first. Its netsh cannot find the adapter, so it exits with 1 and leaves the
  // list empty, and only then does the UTF-16 run set 10.0.0.1. In the other order, the empty-list
  // check would fail.
  for (const bool utf16 : {false, true}) {
    const bool created =
        utf16 ? platform::CreateProcessW(interpreter.c_str(), wide.data(), false, 0, {}, &started)
              : platform::CreateProcessA(nullptr, ansi.data(), false, 0, nullptr, nullptr, {},
                                         &started);
    ASSERT_TRUE(created) << platform::GetLastError();
    platform::WaitForSingleObject(started.process, platform::kInfinite);
    std::uint32_t exitCode = 0;
    platform::GetExitCodeProcess(started.process, &exitCode);
    platform::CloseHandle(started.process);
    platform::CloseHandle(started.thread);
    EXPECT_EQ(exitCode, utf16 ? 0u : 1u);
    EXPECT_EQ(Dotted(Ethernet().ipv4DnsServers),
              utf16 ? std::vector<std::string>{"10.0.0.1"} : std::vector<std::string>{});
  }
}

TEST_F(SimDnsTest, FaultRulesReachProcessCreationAndCanEndOrHangTheCaller) {
  // The rule matches CreateProcessW calls made by cmd.exe whose command line contains the netsh
  // DNS command, so it is cmd's launch of netsh that fails, not the launch of cmd.
  sim::FaultRule rule;
  rule.call = "CreateProcessW";
  rule.match = "netsh interface ipv4 set dns";
  rule.program = "cmd.exe";
  rule.error = platform::kErrorAccessDenied;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  // cmd reports the denied launch on its error stream and exits with 1.
  const norvane::test::Finished denied = RunCmd("netsh interface ipv4 set dns name=Ethernet dhcp");
  EXPECT_EQ(denied.exitCode, 1u);
  EXPECT_EQ(denied.err, "Access is denied.\r\n");

  // kFaultEndsProcess ends the launching cmd itself: exit code 1 and no output at all.
  rule.error = sim::kFaultEndsProcess;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  const norvane::test::Finished killed = RunCmd("netsh interface ipv4 set dns name=Ethernet dhcp");
  EXPECT_EQ(killed.exitCode, 1u);
  EXPECT_EQ(killed.err, "") << "it ended before it could say anything";

  // kFaultHangsProcess leaves cmd waiting forever. The 500 ms wait times out, and only
  // TerminateProcess, with its exit code 7, ends it.
  rule.error = sim::kFaultHangsProcess;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  std::vector<char> line =
      norvane::test::Writable("cmd.exe /C netsh interface ipv4 set dns name=Ethernet dhcp");
  platform::ProcessInformation hung;
  ASSERT_TRUE(
      platform::CreateProcessA(nullptr, line.data(), false, 0, nullptr, nullptr, {}, &hung));
  EXPECT_EQ(platform::WaitForSingleObject(hung.process, 500), platform::kWaitTimeout);
  EXPECT_TRUE(platform::TerminateProcess(hung.process, 7));
  EXPECT_EQ(platform::WaitForSingleObject(hung.process, 10000), platform::kWaitObject0);
  std::uint32_t exitCode = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(hung.process, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  platform::CloseHandle(hung.process);
  platform::CloseHandle(hung.thread);
  // The hung cmd never started netsh, so the seeded Ethernet's hand-set list stays empty.
  EXPECT_TRUE(Ethernet().ipv4DnsServers.empty());
}

std::string RunNorvaneSim(const std::string& arguments) {
  // The tool's path comes from the NORVANE_SIM_TOOL macro, converted to a Windows path and then to
  // ANSI for the process start.
  const std::string tool = platform::WideToAnsi(sim::WindowsPathOf(NORVANE_SIM_TOOL));
  const norvane::test::Finished run =
      norvane::test::RunToEnd("norvane-sim " + arguments, tool.c_str());
  // Both streams are joined so that a test compares error text along with normal output.
  return run.out + run.err;
}

TEST_F(SimDnsTest, NorvaneSimShowsTheDnsStateAndResolvesAsTheMachineDoes) {
  // Wi-Fi gets a hand-set server and manual metric 5. Lan gets a lease server but stays
  // disconnected.
  RunNorvaneSim("adapter add Wi-Fi --type wifi --address 10.0.0.20/24 --dns 10.0.0.53 --metric 5");
  RunNorvaneSim("adapter add Lan --address 172.16.0.2/16 --dhcp --dns 172.16.0.1 --disconnected");
  RunNorvaneSim("name set vpn.example.com 203.0.113.10 --server 192.168.1.1");
  RunNorvaneSim(
      "registry set "
      "\"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\""
      " DisableParallelAandAAAA REG_DWORD 1");
  // Up adapters are listed by metric: Wi-Fi's 5, then the Ethernet's 25, then loopback's 75. Lan
  // is down and comes last, even though its metric is 25. The source tag shows hand-set "static"
  // against lease "dhcp", and the policy section shows the value set through the registry.
  EXPECT_EQ(RunNorvaneSim("dns"),
            "Wi-Fi (up, metric 5)\n"
            "  ipv4 dns 10.0.0.53 (static)\n"
            "  ipv6 dns -\n"
            "Ethernet (up, metric 25 automatic)\n"
            "  ipv4 dns 192.168.1.1 (dhcp)\n"
            "  ipv6 dns -\n"
            "Loopback Pseudo-Interface 1 (up, metric 75 automatic)\n"
            "  ipv4 dns -\n"
            "  ipv6 dns -\n"
            "Lan (down, metric 25 automatic)\n"
            "  ipv4 dns 172.16.0.1 (dhcp)\n"
            "  ipv6 dns -\n"
            "policy\n"
            "  DisableSmartNameResolution absent\n"
            "  DisableParallelAandAAAA    REG_DWORD 1\n");
  // Wi-Fi, with metric 5, is asked first and does not know the name; the Ethernet answers. Lan is
  // down and is never asked, and the name's capitals do not matter.
  EXPECT_EQ(RunNorvaneSim("resolve VPN.example.com"),
            "Wi-Fi 10.0.0.53: does not know the name\n"
            "Ethernet 192.168.1.1: answers\n"
            "203.0.113.10\n");
}

}  // namespace
