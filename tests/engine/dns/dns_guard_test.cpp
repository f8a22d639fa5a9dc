// The DNS guard on the simulated machine: the WFP objects it installs, what
// they let through, how they go, and the failures it logs.
#include "engine/dns/dns_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

using namespace norvane;

namespace norvane {

// Reads the private state of the DnsGuard singleton. FilterIds copies the first filter_count_
// entries of filter_ids_, so a count of zero gives an empty vector. The tests compare this vector
// with the ids the simulated WFP holds, in the same order.
struct DnsGuardTestPeer {
  static bool Installed() { return DnsGuard::Instance().installed_; }
  static std::int32_t FilterCount() { return DnsGuard::Instance().filter_count_; }
  static std::vector<std::uint64_t> FilterIds() {
    const DnsGuard& guard = DnsGuard::Instance();
    return {guard.filter_ids_, guard.filter_ids_ + guard.filter_count_};
  }
};

}  // namespace norvane

namespace {

namespace sim = platform::sim;

using norvane::test::TestMachine;
using norvane::test::TunnelLogLines;
using sim::Verdict;

// This is the exact line Install logs on success. Its count of 8 matches the eight filters checked
// below. The tests compare the whole log text, so every line keeps its CRLF ending.
constexpr char kInstalledLine[] =
    "@ dns-guard: blocking DNS on non-Norvane interfaces (8 filters)\r\n";
constexpr char kRemovedLine[] = "@ dns-guard: removed\r\n";
// The permit filters name kGoogle and kCloudflare. No filter names kQuad9, so a query to kQuad9
// shows whether the block filters hold.
constexpr std::uint32_t kGoogle = 0x08080808;
constexpr std::uint32_t kCloudflare = 0x01010101;
constexpr std::uint32_t kQuad9 = 0x09090909;

// Returns 0 when no adapter has the name. Install refuses a LUID of 0, so a missing adapter makes
// the tests fail at Install rather than probe the wrong interface.
std::uint64_t LuidOf(const char* friendlyName) {
  sim::Network network = sim::Read<sim::Network>();
  const sim::Adapter* adapter = sim::FindAdapterByName(network, friendlyName);
  return adapter == nullptr ? 0 : adapter->luid;
}

// The optional is dereferenced unchecked, so this literal must parse.
sim::Ipv6Address Quad9V6() {
  return *sim::ParseIpv6("2620:fe::fe");
}

class DnsGuardTest : public ::testing::Test {
 protected:
  // The identity is set to elevated first because Install fails for a standard user. The tunnel
  // adapter is added in one transaction before either LUID is read, so tunnel_ is never 0 here.
  DnsGuardTest() {
    sim::SetCurrentIdentity(sim::kElevatedUser);
    sim::Transact([](sim::Transaction& transaction) {
      sim::AddWintunAdapter(transaction.Get<sim::Network>(), "Norvane",
                            "{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}", "Norvane WinTUN",
                            "SWD\\Wintun\\{3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914}", sim::Owner{});
      return sim::kTransactionSucceeded;
    });
    ethernet_ = LuidOf("Ethernet");
    tunnel_ = LuidOf("Norvane");
  }
  // Install and Remove work on one process-wide singleton. Removing here keeps one test's filters
  // out of the next, and Remove stays quiet when nothing is installed.
  ~DnsGuardTest() override { DnsGuard::Instance().Remove(); }

  static Verdict Ask(const std::variant<sim::Ipv4Address, sim::Ipv6Address>& server,
                     std::uint8_t protocol, std::uint64_t luid) {
    return sim::WouldPermitDns(server, protocol, luid).verdict;
  }

  // Whether any DNS query, inside the tunnel or not, is held back.
  bool NothingBlocked() const {
    for (const std::uint64_t luid : {ethernet_, tunnel_}) {
      for (const std::uint8_t protocol : {platform::kIpProtocolUdp, platform::kIpProtocolTcp}) {
        if (Ask(kQuad9, protocol, luid) != Verdict::kPermitted) return false;
        if (Ask(Quad9V6(), protocol, luid) != Verdict::kPermitted) return false;
      }
    }
    return true;
  }

  // All three object lists must be empty: filters, sublayers and providers.
  static bool NoGuardObjects() {
    const sim::Wfp wfp = sim::Read<sim::Wfp>();
    return wfp.filters.empty() && wfp.sublayers.empty() && wfp.providers.empty();
  }

  TestMachine machine_;
  std::uint64_t ethernet_ = 0;
  std::uint64_t tunnel_ = 0;
};

// The provider and the sublayer share one dynamic lifetime owned by this process, and every filter
// carries that same lifetime. The filters come in a fixed order: four IPv4 permits at weight 15,
// then four blocks at weight 8, ordered v4 udp, v4 tcp, v6 udp, v6 tcp.
TEST_F(DnsGuardTest, InstallsTheProviderSublayerAndEightFiltersInOrder) {
  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  EXPECT_EQ(TunnelLogLines(machine_), kInstalledLine);
  const sim::Wfp wfp = sim::Read<sim::Wfp>();
  const sim::WfpLifetime lifetime = wfp.sublayers.at(0).lifetime;
  EXPECT_TRUE(lifetime.IsDynamic());
  EXPECT_EQ(lifetime.owner, sim::CurrentOwner());
  EXPECT_EQ(wfp.providers,
            (std::vector<sim::WfpProvider>{{kDnsGuardProviderKey, "Norvane", 0, lifetime}}));
  EXPECT_EQ(wfp.sublayers,
            (std::vector<sim::WfpSublayer>{
                {kDnsGuardSublayerKey, "Norvane DNS Guard", 0, {}, 0x8000, lifetime}}));

  // The match defaults to equal, and the value's third field is always 0 here.
  const auto condition = [](const platform::Guid& field, std::uint32_t type, std::uint64_t value,
                            std::uint32_t match = platform::kFwpMatchEqual) {
    return sim::WfpCondition{field, match, {type, value, 0}};
  };
  const auto protocol = [&](bool tcp) {
    // 6 and 17 are the IP protocol numbers for TCP and UDP.
    return condition(platform::kFwpmConditionIpProtocol, platform::kFwpUint8, tcp ? 6 : 17);
  };
  const sim::WfpCondition port =
      condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint16, 53);
  // Each block filter carries this condition, so it applies only when the local interface is not
  // the tunnel.
  const sim::WfpCondition notTunnel =
      condition(platform::kFwpmConditionIpLocalInterface, platform::kFwpUint64, tunnel_,
                platform::kFwpMatchNotEqual);
  struct Expected {
    const char* name;
    bool ipv6;
    std::uint64_t weight;
    std::uint32_t action;
    std::vector<sim::WfpCondition> conditions;
  };
  // Permit filters are IPv4 only and name no interface. Their weight of 15 is above the blocks' 8
  // in the same sublayer, so a query to either resolver passes on any interface.
  const auto permit = [&](std::uint32_t resolver, bool tcp) {
    return Expected{
        "Norvane allow Xray DNS bypass",
        false,
        15,
        platform::kFwpActionPermit,
        {protocol(tcp), port,
         condition(platform::kFwpmConditionIpRemoteAddress, platform::kFwpUint32, resolver)}};
  };
  const auto block = [&](bool ipv6, bool tcp) {
    return Expected{"Norvane DNS leak guard",
                    ipv6,
                    8,
                    platform::kFwpActionBlock,
                    {protocol(tcp), port, notTunnel}};
  };
  const std::vector<Expected> expected = {
      permit(kGoogle, false),    permit(kGoogle, true), permit(kCloudflare, false),
      permit(kCloudflare, true), block(false, false),   block(false, true),
      block(true, false),        block(true, true),
  };
  // Asserted rather than expected, so the indexing below cannot run past the end.
  ASSERT_EQ(wfp.filters.size(), expected.size());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const sim::WfpFilter& filter = wfp.filters[i];
    SCOPED_TRACE("filter " + std::to_string(i + 1));
    EXPECT_EQ(filter.name, expected[i].name);
    EXPECT_EQ(filter.layer, expected[i].ipv6 ? platform::kFwpmLayerAleAuthConnectV6
                                             : platform::kFwpmLayerAleAuthConnectV4);
    EXPECT_EQ(filter.sublayer, kDnsGuardSublayerKey);
    EXPECT_EQ(filter.weight, (sim::WfpValue{platform::kFwpUint8, expected[i].weight, 0}));
    EXPECT_EQ(filter.action, expected[i].action);
    EXPECT_EQ(filter.conditions, expected[i].conditions);
    EXPECT_EQ(filter.flags, 0u);
    EXPECT_FALSE(filter.providerKey.has_value());
    EXPECT_NE(filter.key, platform::Guid{});
    EXPECT_EQ(filter.lifetime, lifetime);
    ids.push_back(filter.id);
  }
  EXPECT_EQ(DnsGuardTestPeer::FilterIds(), ids);
  EXPECT_TRUE(DnsGuardTestPeer::Installed());
}

// Each row is probed with both UDP and TCP, sixteen probes in all. On Ethernet only the two named
// resolvers pass, while the tunnel passes everything.
TEST_F(DnsGuardTest, BlocksDnsOutsideTheTunnelButToTheTwoResolvers) {
  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  struct Case {
    std::variant<sim::Ipv4Address, sim::Ipv6Address> server;
    std::uint64_t luid;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {kQuad9, ethernet_, Verdict::kBlocked},    {Quad9V6(), ethernet_, Verdict::kBlocked},
      {kGoogle, ethernet_, Verdict::kPermitted}, {kCloudflare, ethernet_, Verdict::kPermitted},
      {kQuad9, tunnel_, Verdict::kPermitted},    {Quad9V6(), tunnel_, Verdict::kPermitted},
      {kGoogle, tunnel_, Verdict::kPermitted},   {kCloudflare, tunnel_, Verdict::kPermitted},
  };
  for (const Case& c : cases) {
    for (const std::uint8_t protocol : {platform::kIpProtocolUdp, platform::kIpProtocolTcp}) {
      const sim::ConnectVerdict verdict = sim::WouldPermitDns(c.server, protocol, c.luid);
      EXPECT_EQ(verdict.verdict, c.verdict)
          << (c.server.index() == 0 ? sim::FormatIpv4(std::get<0>(c.server))
                                    : sim::FormatIpv6(std::get<1>(c.server)))
          << " protocol " << int{protocol} << " luid " << c.luid << ": " << verdict.reason;
    }
  }
  // A port 443 connection to Quad9 on Ethernet is permitted, because every guard filter also
  // requires remote port 53.
  const sim::ConnectAttempt web{kQuad9, platform::kIpProtocolTcp, 443, ethernet_};
  EXPECT_EQ(sim::ArbitrateConnect(sim::Read<sim::Wfp>(), web).verdict, Verdict::kPermitted);
}

// Logs nothing before anything is installed. After the second Remove there is still only one
// "removed" line, so removing twice adds nothing.
TEST_F(DnsGuardTest, RemoveTakesEverythingAwayAndIsQuietWhenNothingIsInstalled) {
  DnsGuard::Instance().Remove();
  EXPECT_EQ(TunnelLogLines(machine_), "");
  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  DnsGuard::Instance().Remove();
  EXPECT_TRUE(NoGuardObjects());
  EXPECT_TRUE(NothingBlocked());
  DnsGuard::Instance().Remove();
  EXPECT_EQ(TunnelLogLines(machine_), std::string(kInstalledLine) + kRemovedLine);
}

// The log shows that the second Install removes the first guard before it installs. The result is
// eight filters, not sixteen, with fresh ids, and blocking still holds.
TEST_F(DnsGuardTest, ASecondInstallReplacesTheFirst) {
  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  const std::vector<std::uint64_t> first = DnsGuardTestPeer::FilterIds();
  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  EXPECT_EQ(TunnelLogLines(machine_), std::string(kInstalledLine) + kRemovedLine + kInstalledLine);
  EXPECT_EQ(sim::Read<sim::Wfp>().filters.size(), 8u);
  EXPECT_NE(DnsGuardTestPeer::FilterIds(), first);
  EXPECT_EQ(Ask(kQuad9, platform::kIpProtocolUdp, ethernet_), Verdict::kBlocked);
}

// A sublayer with the guard's key but another name is added through the raw API first. Install
// reuses it instead of failing on the duplicate, so the name "left behind" survives.
TEST_F(DnsGuardTest, UsesASublayerThatExistsAlready) {
  platform::FwpmEngineHandle engine = nullptr;
  ASSERT_EQ(platform::FwpmEngineOpen0(platform::kRpcCAuthnWinnt, nullptr, &engine), 0u);
  platform::FwpmSublayer0 sublayer;
  sublayer.subLayerKey = kDnsGuardSublayerKey;
  sublayer.displayData.name = const_cast<wchar_t*>(L"left behind");
  sublayer.weight = 0x8000;
  ASSERT_EQ(platform::FwpmSubLayerAdd0(engine, &sublayer), 0u);
  ASSERT_EQ(platform::FwpmEngineClose0(engine), 0u);

  ASSERT_TRUE(DnsGuard::Instance().Install(tunnel_));
  EXPECT_EQ(sim::Read<sim::Wfp>().sublayers.at(0).name, "left behind");
  EXPECT_EQ(Ask(kQuad9, platform::kIpProtocolUdp, ethernet_), Verdict::kBlocked);
}

// Builds the command for dns_guard_child.exe from the folder of this test program, passing the
// tunnel LUID as a decimal number.
TEST_F(DnsGuardTest, TheFiltersGoWithTheInstallingProcess) {
  const std::wstring self = TestMachine::OwnProgramPath();
  const std::string child =
      norvane::test::Quoted(self.substr(0, self.find_last_of(L'\\')) + L"\\dns_guard_child.exe") +
      " " + std::to_string(tunnel_);

  // With "exit" the child's end-of-process removal runs, which accounts for the "removed" line and
  // the absence of objects.
  const norvane::test::Finished ended = norvane::test::RunToEnd(child + " exit");
  ASSERT_EQ(ended.exitCode, 0u) << ended.err;
  EXPECT_EQ(TunnelLogLines(machine_), std::string(kInstalledLine) + kRemovedLine);
  EXPECT_TRUE(NoGuardObjects());

  // With "hold" the child sleeps after installing. The loop polls every 20 ms until Ethernet
  // blocks Quad9. It fails after a minute, or as soon as a zero-timeout wait shows that the child
  // has already ended.
  std::vector<char> line = norvane::test::Writable(child + " hold");
  platform::StartupInfo startup;
  platform::ProcessInformation held;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &held));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Ask(kQuad9, platform::kIpProtocolUdp, ethernet_) != Verdict::kBlocked) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child installed no guard";
    ASSERT_EQ(platform::WaitForSingleObject(held.process, 0), platform::kWaitTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // TerminateProcess gives the child no chance to run its own removal. The checks below therefore
  // show that the dynamic objects go with the process itself.
  ASSERT_TRUE(platform::TerminateProcess(held.process, 1));
  ASSERT_EQ(platform::WaitForSingleObject(held.process, platform::kInfinite),
            platform::kWaitObject0);
  platform::CloseHandle(held.process);
  platform::CloseHandle(held.thread);
  EXPECT_TRUE(NothingBlocked());
  EXPECT_TRUE(NoGuardObjects());
}

// Each case arms a single fault rule. With match "allow" and fromCall 3, the third permit filter
// fails. With "leak" and 4, the fourth block filter (v6 tcp) fails. Errors are logged in unsigned
// decimal: for example, 0x80320012 is 2150760448 + 18 = 2150760466.
TEST_F(DnsGuardTest, FailuresAreLoggedAndLeaveNoGuard) {
  struct Case {
    const char* call;
    const char* match;
    std::uint32_t fromCall;
    std::uint32_t error;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"FwpmEngineOpen0", "", 1, 1753, "@ dns-guard: FwpmEngineOpen failed 1753\r\n"},
      {"FwpmTransactionBegin0", "", 1, 0x80320012,
       "@ dns-guard: TransactionBegin failed 2150760466\r\n"},
      {"FwpmSubLayerAdd0", "", 1, 0x80320036, "@ dns-guard: SubLayerAdd failed 2150760502\r\n"},
      {"FwpmFilterAdd0", "allow", 3, 0x80320009,
       "@ dns-guard: permit filter failed 2150760457\r\n@ dns-guard: install aborted\r\n"},
      {"FwpmFilterAdd0", "leak", 1, 5,
       "@ dns-guard: FwpmFilterAdd failed 5 v4 udp\r\n@ dns-guard: install aborted\r\n"},
      {"FwpmFilterAdd0", "leak", 4, 0x80320027,
       "@ dns-guard: FwpmFilterAdd failed 2150760487 v6 tcp\r\n@ dns-guard: install aborted\r\n"},
      {"FwpmTransactionCommit0", "", 1, 0x8032000F, "@ dns-guard: commit failed 2150760463\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // The log folder is removed so that TunnelLogLines reads only this case's lines.
    machine_.Remove(L"C:\\ProgramData\\Norvane\\logs");
    // Clears the previous case's rule so that only one fault is armed at a time.
    ASSERT_TRUE(sim::ClearFaultRules());
    sim::FaultRule rule;
    rule.call = c.call;
    rule.match = c.match;
    rule.fromCall = c.fromCall;
    rule.error = c.error;
    ASSERT_TRUE(sim::AddFaultRule(rule));
    // Whatever call fails, Install must leave no installed flag, no filter ids, no WFP filters and
    // no blocking.
    EXPECT_FALSE(DnsGuard::Instance().Install(tunnel_));
    EXPECT_EQ(TunnelLogLines(machine_), c.log);
    EXPECT_FALSE(DnsGuardTestPeer::Installed());
    EXPECT_EQ(DnsGuardTestPeer::FilterCount(), 0);
    EXPECT_TRUE(sim::Read<sim::Wfp>().filters.empty());
    EXPECT_TRUE(NothingBlocked());
    DnsGuard::Instance().Remove();
  }
}

TEST_F(DnsGuardTest, NeedsATunnelLuidAndAdministratorRights) {
  // LUID 0 is refused before the engine is opened. The following Remove adds no line, so the log
  // holds exactly one line.
  EXPECT_FALSE(DnsGuard::Instance().Install(0));
  DnsGuard::Instance().Remove();
  EXPECT_EQ(TunnelLogLines(machine_), "@ dns-guard: missing Norvane LUID\r\n");
  // The elevated process's first line secured the log's folder; a standard
  // user's process writes its lines to a folder it made itself.
  machine_.Remove(L"C:\\ProgramData\\Norvane");
  sim::SetCurrentIdentity(sim::kStandardUser);
  EXPECT_FALSE(DnsGuard::Instance().Install(tunnel_));
  DnsGuard::Instance().Remove();
  // Error 5 is the access-denied code, which the engine open returns for a standard user, so no
  // guard objects are created.
  EXPECT_EQ(TunnelLogLines(machine_), "@ dns-guard: FwpmEngineOpen failed 5\r\n");
  EXPECT_TRUE(NoGuardObjects());
}

}  // namespace
