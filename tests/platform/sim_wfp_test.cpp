// The simulated filter engine: sessions, transactions, enumerations and the
// errors of the WFP calls, the arbitration that answers whether a connection
// passes, and norvane-sim's view of both.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "platform/sim/wfp.h"
#include "platform/text.h"
#include "platform/wfp.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace sim = platform::sim;

using norvane::test::TestMachine;
using platform::Guid;
using sim::Verdict;

// These keys only need to differ from one another. kUnmodelledField serves both as a condition
// field and as a layer key that the simulated engine does not model.
constexpr Guid kSublayerA{0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr Guid kSublayerB{0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr Guid kSublayerC{0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr Guid kProvider{0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr Guid kUnmodelledField{0x55555555, 0x5555, 0x5555, {5, 5, 5, 5, 5, 5, 5, 5}};
// Interface LUIDs for two adapters. The tunnel one is the value a NotEqual condition excludes in
// the arbitration cases.
constexpr std::uint64_t kEthernetLuid = 0x0006000000001000;
constexpr std::uint64_t kTunnelLuid = 0x0035000000002000;

// The WFP structs hold non-const wchar_t* names. This only casts away const so that literals can
// be passed, and nothing may write through the result.
wchar_t* Name(const wchar_t* name) {
  return const_cast<wchar_t*>(name);
}

// An engine session for the test's length.
class Engine {
 public:
  // Opens a session. With dynamic set, everything added through it is removed when it closes (see
  // DynamicSessionObjectsGoWithTheSession). The result is stored rather than asserted so that a
  // test can check a refused open. In that case handle_ stays nullptr.
  explicit Engine(bool dynamic) {
    platform::FwpmSession0 session;
    session.flags = dynamic ? platform::kFwpmSessionFlagDynamic : 0;
    result_ = platform::FwpmEngineOpen0(platform::kRpcCAuthnWinnt, &session, &handle_);
  }
  // Closes only a session that is still open, so an earlier Close() does not lead to a second
  // close.
  ~Engine() {
    if (handle_ != nullptr) platform::FwpmEngineClose0(handle_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  platform::FwpmEngineHandle get() const { return handle_; }
  std::uint32_t openResult() const { return result_; }
  // Returns the engine's own result code and clears handle_, so the destructor skips the session
  // afterwards.
  std::uint32_t Close() {
    const std::uint32_t result = platform::FwpmEngineClose0(handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  platform::FwpmEngineHandle handle_ = nullptr;
  std::uint32_t result_ = 0;
};

// Returns the WFP error code, where 0 means success.
std::uint32_t AddProvider(const Engine& engine, const Guid& key) {
  platform::FwpmProvider0 provider;
  provider.providerKey = key;
  provider.displayData.name = Name(L"provider");
  return platform::FwpmProviderAdd0(engine.get(), &provider);
}

// When providerKey is nullptr the sublayer has no provider. The cast is needed because the struct
// field is a non-const pointer.
std::uint32_t AddSublayer(const Engine& engine, const Guid& key, std::uint16_t weight = 1,
                          const Guid* providerKey = nullptr) {
  platform::FwpmSublayer0 sublayer;
  sublayer.subLayerKey = key;
  sublayer.displayData.name = Name(L"sublayer");
  sublayer.providerKey = const_cast<Guid*>(providerKey);
  sublayer.weight = weight;
  return platform::FwpmSubLayerAdd0(engine.get(), &sublayer);
}

// A block filter on port 53 over UDP.
struct FilterSpec {
  // The defaults describe the block filter on UDP port 53 at ALE connect v4 in kSublayerA. Tests
  // override single fields with designated initializers, e.g. {.name = L"kept"}.
  Guid sublayer = kSublayerA;
  Guid layer = platform::kFwpmLayerAleAuthConnectV4;
  std::uint32_t action = platform::kFwpActionBlock;
  std::uint32_t flags = 0;
  // A uint8 weight is read by the engine as a weight range, and only 0 to 15 is accepted (16 gives
  // kFwpEInvalidWeight).
  std::uint8_t weightRange = 8;
  const wchar_t* name = L"block dns";
  Guid key{};
};

// The conditions live on the stack, so they only have to last through the FwpmFilterAdd0 call.
// When id is non-null it receives the new filter's id, and that happens even inside a transaction
// (see TransactionsTakeEffectTogetherAtTheCommit).
std::uint32_t AddFilter(const Engine& engine, const FilterSpec& spec, std::uint64_t* id = nullptr) {
  platform::FwpmFilterCondition0 conditions[2];
  conditions[0].fieldKey = platform::kFwpmConditionIpProtocol;
  conditions[0].conditionValue.type = platform::kFwpUint8;
  conditions[0].conditionValue.uint8 = platform::kIpProtocolUdp;
  conditions[1].fieldKey = platform::kFwpmConditionIpRemotePort;
  conditions[1].conditionValue.type = platform::kFwpUint16;
  conditions[1].conditionValue.uint16 = 53;
  platform::FwpmFilter0 filter;
  filter.filterKey = spec.key;
  filter.displayData.name = Name(spec.name);
  filter.flags = spec.flags;
  filter.layerKey = spec.layer;
  filter.subLayerKey = spec.sublayer;
  filter.weight.type = platform::kFwpUint8;
  filter.weight.uint8 = spec.weightRange;
  filter.numFilterConditions = 2;
  filter.filterCondition = conditions;
  filter.action.type = spec.action;
  return platform::FwpmFilterAdd0(engine.get(), &filter, id);
}

// The names of the filters an enumeration on the engine lists, batch by
// batch of the given size.
std::vector<std::string> EnumeratedFilterNames(const Engine& engine, std::uint32_t batch) {
  // Stops after the first short batch. For 130 filters in batches of 64 that is three calls
  // returning 64, 64 and 2. An exact multiple such as 128 needs a fourth call that returns 0.
  std::vector<std::string> names;
  platform::FwpmEnumHandle enumeration = nullptr;
  EXPECT_EQ(platform::FwpmFilterCreateEnumHandle0(engine.get(), &enumeration), 0u);
  for (;;) {
    platform::FwpmFilter0** filters = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(platform::FwpmFilterEnum0(engine.get(), enumeration, batch, &filters, &count), 0u);
    for (std::uint32_t i = 0; i < count; ++i) {
      names.push_back(platform::WideToAnsi(filters[i]->displayData.name));
    }
    // FwpmFreeMemory0 is given the pointer's address and is expected to set the pointer to null,
    // which the next line checks.
    platform::FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    EXPECT_EQ(filters, nullptr);
    if (count < batch) break;
  }
  EXPECT_EQ(platform::FwpmFilterDestroyEnumHandle0(engine.get(), enumeration), 0u);
  return names;
}

// A UDP connection attempt to server from the interface luid, on port 53 unless another port is
// given.
sim::ConnectAttempt DnsQuery(sim::Ipv4Address server, std::uint64_t luid, std::uint16_t port = 53) {
  return {server, platform::kIpProtocolUdp, port, luid};
}

class SimWfpTest : public ::testing::Test {
 protected:
  // Every test starts as an elevated user, since opening the engine is refused to a standard user
  // (OpeningTheEngineNeedsAdministratorRights).
  SimWfpTest() { sim::SetCurrentIdentity(sim::kElevatedUser); }

  // Arbitrates against the committed engine state read through Read<Wfp>. Uncommitted transaction
  // changes are therefore not seen here.
  static Verdict Ask(sim::Ipv4Address server, std::uint64_t luid) {
    return sim::ArbitrateConnect(sim::Read<sim::Wfp>(), DnsQuery(server, luid)).verdict;
  }

  TestMachine machine_;
};

// Before the dynamic session closes, the kept session lists all three filters. Closing the dynamic
// session removes everything added through it: its provider, sublayer B and both filters, even the
// one placed in kept sublayer A.
TEST_F(SimWfpTest, DynamicSessionObjectsGoWithTheSession) {
  Engine kept(false);
  Engine dynamic(true);
  ASSERT_EQ(AddSublayer(kept, kSublayerA), 0u);
  ASSERT_EQ(AddFilter(kept, {.name = L"kept"}), 0u);
  ASSERT_EQ(AddProvider(dynamic, kProvider), 0u);
  ASSERT_EQ(AddSublayer(dynamic, kSublayerB, 1, &kProvider), 0u);
  ASSERT_EQ(AddFilter(dynamic, {.sublayer = kSublayerB, .name = L"dynamic"}), 0u);
  ASSERT_EQ(AddFilter(dynamic, {.name = L"dynamic in a kept sublayer"}), 0u);
  EXPECT_EQ(EnumeratedFilterNames(kept, 64),
            (std::vector<std::string>{"kept", "dynamic", "dynamic in a kept sublayer"}));

  EXPECT_EQ(dynamic.Close(), 0u);
  const sim::Wfp wfp = sim::Read<sim::Wfp>();
  EXPECT_EQ(EnumeratedFilterNames(kept, 64), std::vector<std::string>{"kept"});
  EXPECT_TRUE(wfp.providers.empty());
  ASSERT_EQ(wfp.sublayers.size(), 1u);
  EXPECT_EQ(wfp.sublayers[0].key, kSublayerA);
}

// A session allows one transaction at a time. A refused add does not end it, and its pending
// changes are visible only to its own session until the commit. Arbitration does not see them
// either until then.
TEST_F(SimWfpTest, TransactionsTakeEffectTogetherAtTheCommit) {
  Engine engine(true);
  Engine other(false);
  ASSERT_EQ(platform::FwpmTransactionBegin0(engine.get(), 0), 0u);
  EXPECT_EQ(platform::FwpmTransactionBegin0(engine.get(), 0), platform::kFwpETxnInProgress);
  ASSERT_EQ(AddSublayer(engine, kSublayerA), 0u);
  std::uint64_t id = 0;
  ASSERT_EQ(AddFilter(engine, {.name = L"first"}, &id), 0u);
  EXPECT_NE(id, 0u);
  // A refused change leaves the transaction open with what it holds.
  EXPECT_EQ(AddFilter(engine, {.sublayer = kSublayerB}), platform::kFwpESublayerNotFound);
  ASSERT_EQ(AddFilter(engine, {.name = L"second"}), 0u);
  EXPECT_EQ(EnumeratedFilterNames(engine, 64), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(EnumeratedFilterNames(other, 64).empty());
  EXPECT_EQ(Ask(0x09090909, kEthernetLuid), Verdict::kPermitted);

  ASSERT_EQ(platform::FwpmTransactionCommit0(engine.get()), 0u);
  EXPECT_EQ(EnumeratedFilterNames(other, 64), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Ask(0x09090909, kEthernetLuid), Verdict::kBlocked);
  // Once committed, neither a second commit nor an abort finds a transaction.
  EXPECT_EQ(platform::FwpmTransactionCommit0(engine.get()), platform::kFwpENoTxnInProgress);
  EXPECT_EQ(platform::FwpmTransactionAbort0(engine.get()), platform::kFwpENoTxnInProgress);

  // An abort discards both the delete and the add, so the other session still lists "first" and
  // "second".
  ASSERT_EQ(platform::FwpmTransactionBegin0(engine.get(), 0), 0u);
  ASSERT_EQ(platform::FwpmFilterDeleteById0(engine.get(), id), 0u);
  ASSERT_EQ(AddFilter(engine, {.name = L"aborted"}), 0u);
  ASSERT_EQ(platform::FwpmTransactionAbort0(engine.get()), 0u);
  EXPECT_EQ(EnumeratedFilterNames(other, 64), (std::vector<std::string>{"first", "second"}));

  // A read-only transaction refuses changes, yet it still commits normally.
  ASSERT_EQ(platform::FwpmTransactionBegin0(engine.get(), platform::kFwpmTxnReadOnly), 0u);
  EXPECT_EQ(AddFilter(engine, {}), platform::kFwpEIncompatibleTxn);
  EXPECT_EQ(platform::FwpmTransactionCommit0(engine.get()), 0u);
}

// Sublayer A is still empty in committed state, so the other session may delete it. The commit
// then fails on the filters that point at it, and neither filter is applied.
TEST_F(SimWfpTest, CommitFailsWhenAnotherSessionGotInTheWay) {
  Engine engine(false);
  Engine other(false);
  ASSERT_EQ(AddSublayer(engine, kSublayerA), 0u);
  ASSERT_EQ(platform::FwpmTransactionBegin0(engine.get(), 0), 0u);
  ASSERT_EQ(AddFilter(engine, {.name = L"first"}), 0u);
  ASSERT_EQ(AddFilter(engine, {.name = L"second"}), 0u);
  ASSERT_EQ(platform::FwpmSubLayerDeleteByKey0(other.get(), &kSublayerA), 0u);
  EXPECT_EQ(platform::FwpmTransactionCommit0(engine.get()), platform::kFwpESublayerNotFound);
  EXPECT_TRUE(sim::Read<sim::Wfp>().filters.empty());
}

// Each case starts from fresh state: a provider, sublayer A referencing it, a dynamic sublayer B
// and the filter kFilterKey in A. A refused call must leave EncodeBody byte for byte as it was.
TEST_F(SimWfpTest, RefusedChangesLeaveTheEngineAsItWas) {
  constexpr Guid kFilterKey{0x66666666, 0x6666, 0x6666, {6, 6, 6, 6, 6, 6, 6, 6}};
  const Guid kUnknownLayer = kUnmodelledField;
  struct Case {
    const char* name;
    bool dynamic;
    std::function<std::uint32_t(const Engine&)> call;
    std::uint32_t error;
  };
  const std::vector<Case> cases = {
      {"filter in a missing sublayer", false,
       [](const Engine& e) { return AddFilter(e, {.sublayer = kSublayerC}); },
       platform::kFwpESublayerNotFound},
      {"filter on a layer the sim does not model", false,
       [&](const Engine& e) { return AddFilter(e, {.layer = kUnknownLayer}); },
       platform::kFwpELayerNotFound},
      {"filter key in use", false,
       [&](const Engine& e) { return AddFilter(e, {.key = kFilterKey}); },
       platform::kFwpEAlreadyExists},
      {"callout action", false,
       [](const Engine& e) {
         // Sets the callout flag while no callout is registered.
         return AddFilter(e, {.action = 0x3 | platform::kFwpActionFlagCallout |
                                        platform::kFwpActionFlagTerminating});
       },
       platform::kFwpECalloutNotFound},
      {"action that is no filter action", false,
       [](const Engine& e) { return AddFilter(e, {.action = 0x7}); },
       platform::kFwpEInvalidActionType},
      {"weight range above 15", false,
       [](const Engine& e) { return AddFilter(e, {.weightRange = 16}); },
       platform::kFwpEInvalidWeight},
      {"filter without a display name", false,
       [](const Engine& e) { return AddFilter(e, {.name = nullptr}); },
       platform::kFwpENullDisplayName},
      {"persistent filter in a dynamic session", true,
       [](const Engine& e) { return AddFilter(e, {.flags = platform::kFwpmFilterFlagPersistent}); },
       platform::kFwpEDynamicSessionInProgress},
      {"kept filter in a dynamic sublayer", false,
       [](const Engine& e) { return AddFilter(e, {.sublayer = kSublayerB}); },
       platform::kFwpELifetimeMismatch},
      {"sublayer key in use", false, [](const Engine& e) { return AddSublayer(e, kSublayerA); },
       platform::kFwpEAlreadyExists},
      {"sublayer of a missing provider", false,
       [](const Engine& e) { return AddSublayer(e, kSublayerC, 1, &kSublayerC); },
       platform::kFwpEProviderNotFound},
      {"deleting a sublayer that holds filters", false,
       [](const Engine& e) { return platform::FwpmSubLayerDeleteByKey0(e.get(), &kSublayerA); },
       platform::kFwpEInUse},
      {"deleting the universal sublayer", false,
       [](const Engine& e) {
         // The universal sublayer is built in and cannot be deleted.
         return platform::FwpmSubLayerDeleteByKey0(e.get(), &platform::kFwpmSublayerUniversal);
       },
       platform::kFwpEBuiltinObject},
      {"deleting a missing sublayer", false,
       [](const Engine& e) { return platform::FwpmSubLayerDeleteByKey0(e.get(), &kSublayerC); },
       platform::kFwpESublayerNotFound},
      {"deleting a provider a sublayer references", false,
       [](const Engine& e) { return platform::FwpmProviderDeleteByKey0(e.get(), &kProvider); },
       platform::kFwpEInUse},
      {"deleting a missing filter", false,
       [](const Engine& e) { return platform::FwpmFilterDeleteById0(e.get(), 999); },
       platform::kFwpEFilterNotFound},
      {"deleting a filter by a missing key", false,
       [](const Engine& e) { return platform::FwpmFilterDeleteByKey0(e.get(), &kSublayerC); },
       platform::kFwpEFilterNotFound},
      {"a call on a closed engine", false,
       [](const Engine&) { return platform::FwpmTransactionBegin0(nullptr, 0); },
       platform::kErrorInvalidHandle},
  };
  // The cleanup deletes in reverse order: filter, then sublayer A, then provider, because a
  // sublayer holding filters and a provider that a sublayer references are both refused. Sublayer
  // B goes when dynamic is destroyed at the end of the iteration.
  for (const Case& c : cases) {
    Engine setup(false);
    Engine dynamic(true);
    ASSERT_EQ(AddProvider(setup, kProvider), 0u);
    ASSERT_EQ(AddSublayer(setup, kSublayerA, 1, &kProvider), 0u);
    ASSERT_EQ(AddSublayer(dynamic, kSublayerB), 0u);
    ASSERT_EQ(AddFilter(setup, {.key = kFilterKey}), 0u);
    const std::string before = sim::Read<sim::Wfp>().EncodeBody();
    // This session is opened after the snapshot, so the comparison also shows that opening a
    // session leaves the body unchanged.
    Engine engine(c.dynamic);
    EXPECT_EQ(c.call(engine), c.error) << c.name;
    EXPECT_EQ(sim::Read<sim::Wfp>().EncodeBody(), before) << c.name;
    platform::FwpmFilterDeleteByKey0(setup.get(), &kFilterKey);
    platform::FwpmSubLayerDeleteByKey0(setup.get(), &kSublayerA);
    platform::FwpmProviderDeleteByKey0(setup.get(), &kProvider);
  }
}

TEST_F(SimWfpTest, OpeningTheEngineNeedsAdministratorRights) {
  // With a standard user the open fails with access denied and no handle is set.
  sim::SetCurrentIdentity(sim::kStandardUser);
  Engine engine(true);
  EXPECT_EQ(engine.openResult(), platform::kErrorAccessDenied);
  EXPECT_EQ(engine.get(), nullptr);
}

TEST_F(SimWfpTest, FaultRulesFailTheCallsTheyName) {
  // Only the FwpmFilterAdd0 call for the filter named "second" fails, with the rule's error. That
  // failed add leaves nothing behind.
  sim::FaultRule rule;
  rule.call = "FwpmFilterAdd0";
  rule.match = "second";
  rule.error = 0x80320036;
  ASSERT_TRUE(sim::AddFaultRule(rule));
  Engine engine(true);
  ASSERT_EQ(AddSublayer(engine, kSublayerA), 0u);
  EXPECT_EQ(AddFilter(engine, {.name = L"first"}), 0u);
  EXPECT_EQ(AddFilter(engine, {.name = L"second"}), 0x80320036u);
  EXPECT_EQ(EnumeratedFilterNames(engine, 64), std::vector<std::string>{"first"});
}

// The recovery's walk: batches of 64, deleting what each batch lists.
TEST_F(SimWfpTest, EnumerationsWalkEveryObjectInBatches) {
  // Deleting each listed filter while the enumeration is still open does not disturb the walk. 130
  // filters come back as 64, 64 and 2, and all of them are gone at the end.
  Engine engine(false);
  ASSERT_EQ(AddProvider(engine, kProvider), 0u);
  ASSERT_EQ(AddSublayer(engine, kSublayerA, 1, &kProvider), 0u);
  for (int i = 0; i < 130; ++i) ASSERT_EQ(AddFilter(engine, {}), 0u);
  platform::FwpmEnumHandle enumeration = nullptr;
  ASSERT_EQ(platform::FwpmFilterCreateEnumHandle0(engine.get(), &enumeration), 0u);
  std::vector<std::uint32_t> batches;
  for (;;) {
    platform::FwpmFilter0** filters = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(platform::FwpmFilterEnum0(engine.get(), enumeration, 64, &filters, &count), 0u);
    batches.push_back(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(filters[i]->subLayerKey, kSublayerA);
      EXPECT_EQ(filters[i]->numFilterConditions, 2u);
      ASSERT_EQ(platform::FwpmFilterDeleteById0(engine.get(), filters[i]->filterId), 0u);
    }
    platform::FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    if (count < 64) break;
  }
  ASSERT_EQ(platform::FwpmFilterDestroyEnumHandle0(engine.get(), enumeration), 0u);
  // A destroyed enumeration handle is unknown afterwards.
  EXPECT_EQ(platform::FwpmFilterDestroyEnumHandle0(engine.get(), enumeration),
            platform::kFwpEInvalidEnumerator);
  EXPECT_EQ(batches, (std::vector<std::uint32_t>{64, 64, 2}));
  EXPECT_TRUE(sim::Read<sim::Wfp>().filters.empty());

  // The enumeration variable is reused for each object kind. The sublayer listing carries its
  // provider key through a pointer.
  ASSERT_EQ(platform::FwpmSubLayerCreateEnumHandle0(engine.get(), &enumeration), 0u);
  platform::FwpmSublayer0** sublayers = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(platform::FwpmSubLayerEnum0(engine.get(), enumeration, 64, &sublayers, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(sublayers[0]->subLayerKey, kSublayerA);
  ASSERT_NE(sublayers[0]->providerKey, nullptr);
  EXPECT_EQ(*sublayers[0]->providerKey, kProvider);
  platform::FwpmFreeMemory0(reinterpret_cast<void**>(&sublayers));
  ASSERT_EQ(platform::FwpmSubLayerDestroyEnumHandle0(engine.get(), enumeration), 0u);

  ASSERT_EQ(platform::FwpmSubLayerDeleteByKey0(engine.get(), &kSublayerA), 0u);
  ASSERT_EQ(platform::FwpmProviderDeleteByKey0(engine.get(), &kProvider), 0u);
  // An empty provider enumeration reports 0 and leaves the array pointer null.
  ASSERT_EQ(platform::FwpmProviderCreateEnumHandle0(engine.get(), &enumeration), 0u);
  platform::FwpmProvider0** providers = nullptr;
  ASSERT_EQ(platform::FwpmProviderEnum0(engine.get(), enumeration, 64, &providers, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(providers, nullptr);
  ASSERT_EQ(platform::FwpmProviderDestroyEnumHandle0(engine.get(), enumeration), 0u);
}

// The value is {type, number, mask}. The mask only matters for kFwpV4AddrMask, e.g. 0x09090909 &
// 0xFF000000 == 0x09000000 matches.
sim::WfpCondition Condition(const Guid& field, std::uint32_t type, std::uint64_t number,
                            std::uint32_t match = platform::kFwpMatchEqual,
                            std::uint32_t mask = 0) {
  return {field, match, {type, number, mask}};
}

// Builds a filter directly as engine state rather than through the API, always on ALE connect v4.
// Its name comes from the action.
sim::WfpFilter DocumentFilter(const Guid& sublayer, std::uint32_t action, sim::WfpValue weight,
                              std::vector<sim::WfpCondition> conditions = {},
                              std::uint32_t flags = 0) {
  // The static counter keeps ids unique across every call in the test program.
  static std::uint64_t nextId = 1;
  sim::WfpFilter filter;
  filter.id = nextId++;
  filter.name = action == platform::kFwpActionBlock ? "block" : "permit";
  filter.layer = platform::kFwpmLayerAleAuthConnectV4;
  filter.sublayer = sublayer;
  filter.weight = weight;
  filter.action = action;
  filter.conditions = std::move(conditions);
  filter.flags = flags;
  return filter;
}

// Higher sublayer weight is evaluated first. A block in a lower sublayer still overrides a permit
// above it, unless that permit clears the action right. Within one sublayer the higher weight
// decides. The verdict is kUndetermined whenever the order or a match cannot be known: a tie, an
// automatic weight, an unmodelled field, a mismatched type or the universal sublayer.
TEST(SimWfpArbitrationTest, DecidesAsWindowsDocumentsOrSaysItCannotTell) {
  constexpr std::uint32_t kBlock = platform::kFwpActionBlock;
  constexpr std::uint32_t kPermit = platform::kFwpActionPermit;
  const sim::WfpValue range8{platform::kFwpUint8, 8};
  const sim::WfpValue range15{platform::kFwpUint8, 15};
  const sim::WfpValue automatic{platform::kFwpEmpty};
  // Just above every weight of range 8.
  const sim::WfpValue exactRange9{platform::kFwpUint64, std::uint64_t{9} << 60};
  const sim::WfpCondition dnsPort =
      Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint16, 53);
  struct Case {
    const char* name;
    std::vector<sim::WfpFilter> filters;
    sim::ConnectAttempt attempt;
    Verdict verdict;
  };
  const sim::ConnectAttempt query = DnsQuery(0x09090909, kEthernetLuid);
  const std::vector<Case> cases = {
      {"no filter permits", {}, query, Verdict::kPermitted},
      {"a lower sublayer's block overrides a permit",
       {DocumentFilter(kSublayerA, kPermit, range15), DocumentFilter(kSublayerB, kBlock, range8)},
       query,
       Verdict::kBlocked},
      {"a permit that clears the action right stops lower blocks",
       {DocumentFilter(kSublayerA, kPermit, range8, {}, platform::kFwpmFilterFlagClearActionRight),
        DocumentFilter(kSublayerB, kBlock, range8)},
       query,
       Verdict::kPermitted},
      {"a higher sublayer's block wins",
       {DocumentFilter(kSublayerA, kBlock, range8), DocumentFilter(kSublayerB, kPermit, range15)},
       query,
       Verdict::kBlocked},
      {"the higher weight range decides within a sublayer",
       {DocumentFilter(kSublayerA, kPermit, range15), DocumentFilter(kSublayerA, kBlock, range8)},
       query,
       Verdict::kPermitted},
      {"an exact weight above a range decides",
       {DocumentFilter(kSublayerA, kPermit, range8),
        DocumentFilter(kSublayerA, kBlock, exactRange9)},
       query,
       Verdict::kBlocked},
      {"disagreeing filters in one range cannot be ordered",
       {DocumentFilter(kSublayerA, kPermit, range8), DocumentFilter(kSublayerA, kBlock, range8)},
       query,
       Verdict::kUndetermined},
      {"an automatic weight cannot be ordered",
       {DocumentFilter(kSublayerA, kPermit, automatic), DocumentFilter(kSublayerA, kBlock, range8)},
       query,
       Verdict::kUndetermined},
      {"equal-weight sublayers with a block and a hard permit cannot be ordered",
       {DocumentFilter(kSublayerB, kPermit, range8, {}, platform::kFwpmFilterFlagClearActionRight),
        DocumentFilter(kSublayerC, kBlock, range8)},
       query,
       Verdict::kUndetermined},
      {"a condition on an unmodelled field that may match",
       {DocumentFilter(kSublayerA, kBlock, range8, {Condition(kUnmodelledField, 1, 0)})},
       query,
       Verdict::kUndetermined},
      {"an unmodelled field does not matter when another field fails",
       {DocumentFilter(
           kSublayerA, kBlock, range8,
           {Condition(kUnmodelledField, 1, 0),
            Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint16, 80)})},
       query,
       Verdict::kPermitted},
      {"a value of another data type cannot be compared",
       {DocumentFilter(
           kSublayerA, kBlock, range8,
           {Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint32, 53)})},
       query,
       Verdict::kUndetermined},
      {"conditions on one field match when any does",
       {DocumentFilter(
           kSublayerA, kBlock, range8,
           {Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint16, 53),
            Condition(platform::kFwpmConditionIpRemotePort, platform::kFwpUint16, 853)})},
       DnsQuery(0x09090909, kEthernetLuid, 853),
       Verdict::kBlocked},
      {"an address and mask",
       {DocumentFilter(kSublayerA, kBlock, range8,
                       {Condition(platform::kFwpmConditionIpRemoteAddress, platform::kFwpV4AddrMask,
                                  0x09000000, platform::kFwpMatchEqual, 0xFF000000)})},
       query,
       Verdict::kBlocked},
      {"an address outside the mask",
       {DocumentFilter(kSublayerA, kBlock, range8,
                       {Condition(platform::kFwpmConditionIpRemoteAddress, platform::kFwpV4AddrMask,
                                  0x0A000000, platform::kFwpMatchEqual, 0xFF000000)})},
       query,
       Verdict::kPermitted},
      {"not equal to the tunnel's interface",
       {DocumentFilter(
           kSublayerA, kBlock, range8,
           {dnsPort, Condition(platform::kFwpmConditionIpLocalInterface, platform::kFwpUint64,
                               kTunnelLuid, platform::kFwpMatchNotEqual)})},
       DnsQuery(0x09090909, kTunnelLuid),
       Verdict::kPermitted},
      {"a disabled filter does nothing",
       {DocumentFilter(kSublayerA, kBlock, range8, {}, platform::kFwpmFilterFlagDisabled)},
       query,
       Verdict::kPermitted},
      {"a filter in the universal sublayer, whose weight is not modelled",
       {DocumentFilter(platform::kFwpmSublayerUniversal, kBlock, range8)},
       query,
       Verdict::kUndetermined},
  };
  // A outranks B and C, which tie with each other. That is why "a higher sublayer's block wins"
  // and why the B/C case cannot be ordered.
  sim::Wfp wfp;
  wfp.sublayers = {{kSublayerA, "A", 0, {}, 10, {}},
                   {kSublayerB, "B", 0, {}, 5, {}},
                   {kSublayerC, "C", 0, {}, 5, {}}};
  for (const Case& c : cases) {
    wfp.filters = c.filters;
    const sim::ConnectVerdict verdict = sim::ArbitrateConnect(wfp, c.attempt);
    EXPECT_EQ(verdict.verdict, c.verdict) << c.name << ": " << verdict.reason;
  }
  // A filter on the v6 layer ignores an IPv4 attempt but blocks an IPv6 UDP (17) attempt to port
  // 53.
  wfp.filters = {DocumentFilter(kSublayerA, kBlock, range8)};
  wfp.filters[0].layer = platform::kFwpmLayerAleAuthConnectV6;
  EXPECT_EQ(sim::ArbitrateConnect(wfp, query).verdict, Verdict::kPermitted);
  EXPECT_EQ(sim::ArbitrateConnect(wfp, {sim::Ipv6Address{}, 17, 53, kEthernetLuid}).verdict,
            Verdict::kBlocked);
}

TEST_F(SimWfpTest, NorvaneSimShowsTheFiltersAndAnswersTheQuestion) {
  Engine engine(false);
  ASSERT_EQ(AddSublayer(engine, kSublayerA, 7), 0u);
  ASSERT_EQ(AddFilter(engine, {.name = L"block dns"}), 0u);
  // The tool's host path is turned into a Windows path and then ANSI so that RunToEnd can launch
  // it as the application.
  const std::string tool = platform::WideToAnsi(sim::WindowsPathOf(NORVANE_SIM_TOOL));
  const auto run = [&](const std::string& arguments) {
    return norvane::test::RunToEnd("norvane-sim " + arguments, tool.c_str());
  };
  // "show" prints each sublayer with its key, name and weight, then each filter with its id,
  // layer, sublayer, weight range and action, followed by one indented line per condition.
  EXPECT_EQ(run("wfp show").out,
            "sublayer {11111111-1111-1111-0101-010101010101} \"sublayer\" weight 7\n"
            "filter 1 \"block dns\" ALE_AUTH_CONNECT_V4 sublayer \"sublayer\" weight range 8 "
            "block\n"
            "    IP_PROTOCOL == 17\n"
            "    IP_REMOTE_PORT == 53\n");
  // "ask" takes an address, a protocol, an interface name and an optional port. TCP or port 443
  // miss the filter, and an unknown interface name ends with exit code 2.
  EXPECT_EQ(run("wfp ask 9.9.9.9 udp Ethernet").out,
            "blocked: blocked by filter 1 \"block dns\" in sublayer \"sublayer\"\n");
  EXPECT_EQ(run("wfp ask 9.9.9.9 tcp Ethernet").out, "permitted: no filter matches\n");
  EXPECT_EQ(run("wfp ask 9.9.9.9 udp Ethernet 443").out, "permitted: no filter matches\n");
  EXPECT_EQ(run("wfp ask 9.9.9.9 udp Nothing").exitCode, 2u);
}

}  // namespace
