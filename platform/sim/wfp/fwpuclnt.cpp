// The sim's fwpuclnt.dll: WFP management calls over the machine's "wfp"
// document. Engine handles are the process's own. A change outside an
// explicit transaction is made at once; inside one it is checked against
// the transaction's view of the engine and made, with the transaction's
// other changes, in one step at the commit. The sim does not make other
// sessions wait while a transaction is open: a change of theirs that gets
// in the way makes the commit fail with that change's error.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/result_block.h"
#include "platform/handle.h"
#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"
#include "sim_internal.h"

namespace platform {

namespace {

using detail::ResultArena;
using sim::Wfp;
using sim::WfpFilter;
using sim::WfpLifetime;
using sim::WfpProvider;
using sim::WfpSublayer;

// FWP_UINT8 weights name one of sixteen ranges, 0 through 15. Larger values are refused as
// kFwpEInvalidWeight.
constexpr std::uint8_t kMaxWeightRange = 15;

// A change of the engine's objects; returns ERROR_SUCCESS or the error that
// refuses it.
using Change = std::function<std::uint32_t(Wfp&)>;

// Each change is applied to view at once, so later calls in the transaction see it and are checked
// against it. It is also kept, to be replayed on the machine's document at commit.
struct ExplicitTransaction {
  // A read-only transaction refuses every change with kFwpEIncompatibleTxn.
  bool readOnly = false;
  // The engine as the session sees it: the machine's objects when the
  // transaction began, with its own changes.
  Wfp view;
  // Replayed in order at commit. A change accepted on view can still be refused there if another
  // session changed the machine in the meantime.
  std::vector<Change> changes;
};

// The keys an enumeration lists, as there were when its handle was made;
// objects deleted since are skipped.
struct Enumeration {
  // next indexes into keys and only grows. Each FwpmXxxEnum0 call continues from where the last
  // one stopped.
  std::vector<Guid> keys;
  std::size_t next = 0;
};

struct Session {
  // Left at its default for a session that is not dynamic. A dynamic session's lifetime is stamped
  // on the objects it adds, and they end when the session closes.
  WfpLifetime lifetime;
  // At most one transaction is open per session; a second FwpmTransactionBegin0 gets
  // kFwpETxnInProgress.
  std::optional<ExplicitTransaction> transaction;
  // Enumeration handles are looked up only in the session that made them; used with another engine
  // handle, they give kFwpEInvalidEnumerator.
  std::map<FwpmEnumHandle, Enumeration> enumerations;

  // What the session's reads see.
  Wfp Current() const { return transaction ? transaction->view : sim::Read<Wfp>(); }
};

// All session state is reached through mutex_, held for the whole body in With. Calls on every
// session of the process run one at a time, including the machine transactions they start.
class SessionTable {
 public:
  // Runs body with the handle's session, under the table's lock;
  // ERROR_INVALID_HANDLE for a handle that names none.
  std::uint32_t With(FwpmEngineHandle handle, const std::function<std::uint32_t(Session&)>& body) {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(handle);
    // An unknown or already closed handle gives kErrorInvalidHandle before the body runs.
    if (found == sessions_.end()) return kErrorInvalidHandle;
    return body(found->second);
  }

  FwpmEngineHandle Open(bool dynamic) {
    const std::lock_guard lock(mutex_);
    const auto handle = NewHandleLocked<FwpmEngineHandle>();
    Session session;
    // A dynamic lifetime pairs the current owner with the handle's numeric value, so two dynamic
    // sessions of one owner stay apart.
    if (dynamic) session.lifetime = {sim::CurrentOwner(), reinterpret_cast<std::uintptr_t>(handle)};
    sessions_.emplace(handle, std::move(session));
    return handle;
  }

  // Moves the session out and erases it under the lock, so the caller can end its lifetime after
  // the lock is released. Any open transaction and all enumerations go with it.
  std::optional<Session> Close(FwpmEngineHandle handle) {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) return std::nullopt;
    Session session = std::move(found->second);
    sessions_.erase(found);
    return session;
  }

  // A handle value for a session, or for an enumeration, whose callers
  // hold the lock through With.
  template <class Value>
  Value NewHandleLocked() {
    // Engine and enumeration handles share one counter that steps by 4 from 0x5000: the first
    // handle is 0x5004, the next 0x5008. No value is handed out twice.
    next_ += 4;
    return reinterpret_cast<Value>(next_);
  }

 private:
  std::mutex mutex_;
  std::map<FwpmEngineHandle, Session> sessions_;
  std::uintptr_t next_ = 0x5000;
};

// Never destroyed: end-of-process steps of the program may still close
// their sessions.
SessionTable& Sessions() {
  static SessionTable* const table = new SessionTable;
  return *table;
}

// A null name becomes the empty string. Adds that require a name check for null before calling
// this.
std::string NameOf(const FwpmDisplayData0& displayData) {
  return displayData.name == nullptr ? "" : sim::Utf8FromWide(displayData.name);
}

// Makes the change on the session: at once, or inside its transaction.
std::uint32_t Apply(Session& session, Change change) {
  // Outside a transaction, the change runs in its own machine transaction and its code is returned
  // directly.
  if (!session.transaction) {
    return sim::Transact(
        [&](sim::Transaction& transaction) { return change(transaction.Get<Wfp>()); });
  }
  ExplicitTransaction& open = *session.transaction;
  if (open.readOnly) return kFwpEIncompatibleTxn;
  // The change is tried on a copy so that a refused change leaves view untouched. Only an accepted
  // change is kept for the commit.
  Wfp attempt = open.view;
  if (const std::uint32_t refused = change(attempt)) return refused;
  open.view = std::move(attempt);
  open.changes.push_back(std::move(change));
  return kErrorSuccess;
}

// The engine call's common road: the session, the fault rules, then body.
std::uint32_t WithSession(FwpmEngineHandle engine, const char* call, const std::string& subject,
                          const std::function<std::uint32_t(Session&)>& body) {
  // The fault check runs after the handle is found. An invalid handle reports kErrorInvalidHandle
  // even when a fault rule would match.
  return Sessions().With(engine, [&](Session& session) -> std::uint32_t {
    if (const auto fault = sim::InjectedFault(call, subject)) return *fault;
    return body(session);
  });
}

// An object of a session that is not dynamic may not reference a dynamic
// session's object, which would go before it.
bool OutlivedBy(const WfpLifetime& object, const WfpLifetime& referenced) {
  // Example: an object from a non-dynamic session may not reference a sublayer or provider added
  // by a dynamic session, which would end first. An object of a dynamic session may reference
  // either kind.
  return !object.IsDynamic() && referenced.IsDynamic();
}

// No provider key is accepted. A key naming no provider is kFwpEProviderNotFound; a reference from
// a non-dynamic object to a dynamic provider is kFwpELifetimeMismatch.
std::uint32_t CheckProviderReference(const Wfp& wfp, const std::optional<Guid>& providerKey,
                                     const WfpLifetime& lifetime) {
  if (!providerKey) return kErrorSuccess;
  const WfpProvider* provider = sim::FindProvider(wfp, *providerKey);
  if (provider == nullptr) return kFwpEProviderNotFound;
  return OutlivedBy(lifetime, provider->lifetime) ? kFwpELifetimeMismatch : kErrorSuccess;
}

// True when a persistent-style flag is set on an add from a dynamic session; callers refuse that
// add.
bool Persists(std::uint32_t flags, std::uint32_t persistentFlags, const WfpLifetime& lifetime) {
  return (flags & persistentFlags) != 0 && lifetime.IsDynamic();
}

std::optional<Guid> OptionalKey(const Guid* key) {
  if (key == nullptr) return std::nullopt;
  return *key;
}

// Takes the next machine-wide id and advances the counter in a machine transaction of its own. The
// id is used up even if the filter is never committed.
std::uint64_t ReserveFilterId() {
  std::uint64_t id = 0;
  sim::Transact([&](sim::Transaction& transaction) {
    id = transaction.Get<Wfp>().nextFilterId++;
    return sim::kTransactionSucceeded;
  });
  return id;
}

// Refuses a UINT8 above 15, a null UINT64 pointer and any other data type; FilterRecord then
// returns kFwpEInvalidWeight.
std::optional<sim::WfpValue> WeightValue(const FwpValue0& weight) {
  switch (weight.type) {
    case kFwpEmpty:
      return sim::WfpValue{kFwpEmpty};
    case kFwpUint8:
      if (weight.uint8 > kMaxWeightRange) return std::nullopt;
      return sim::WfpValue{kFwpUint8, weight.uint8};
    case kFwpUint64:
      if (weight.uint64 == nullptr) return std::nullopt;
      return sim::WfpValue{kFwpUint64, *weight.uint64};
    default:
      return std::nullopt;
  }
}

// The stored form of a condition value; a data type the boundary carries
// no member for keeps only its type, and the question then says it cannot
// compare it.
std::optional<sim::WfpValue> ConditionValue(const FwpConditionValue0& value) {
  // UINT64 and address-mask values arrive through pointers, and a null one gives nullopt, which
  // FilterRecord reports as kFwpENullPointer. Scalar types are copied.
  switch (value.type) {
    case kFwpUint8:
      return sim::WfpValue{value.type, value.uint8};
    case kFwpUint16:
      return sim::WfpValue{value.type, value.uint16};
    case kFwpUint32:
      return sim::WfpValue{value.type, value.uint32};
    case kFwpUint64:
      if (value.uint64 == nullptr) return std::nullopt;
      return sim::WfpValue{value.type, *value.uint64};
    case kFwpV4AddrMask:
      if (value.v4AddrMask == nullptr) return std::nullopt;
      return sim::WfpValue{value.type, value.v4AddrMask->addr, value.v4AddrMask->mask};
    default:
      return sim::WfpValue{value.type};
  }
}

// A callout action is refused as if its callout did not exist. Apart from that, only plain block
// and permit pass.
std::uint32_t CheckAction(std::uint32_t action) {
  if ((action & kFwpActionFlagCallout) != 0) return kFwpECalloutNotFound;
  if (action != kFwpActionBlock && action != kFwpActionPermit) return kFwpEInvalidActionType;
  return kErrorSuccess;
}

// The filter as the engine would store it, or the error that refuses it
// whatever the engine holds.
std::uint32_t FilterRecord(const FwpmFilter0& filter, const WfpLifetime& lifetime,
                           WfpFilter* record) {
  // The order of the checks decides which error wins when several apply: name, condition array,
  // weight, action, lifetime, then each condition value.
  if (filter.displayData.name == nullptr) return kFwpENullDisplayName;
  if (filter.numFilterConditions != 0 && filter.filterCondition == nullptr) {
    return kFwpENullPointer;
  }
  const std::optional<sim::WfpValue> weight = WeightValue(filter.weight);
  if (!weight) return kFwpEInvalidWeight;
  if (const std::uint32_t refused = CheckAction(filter.action.type)) return refused;
  if (Persists(filter.flags, kFwpmFilterFlagPersistent | kFwpmFilterFlagBoottime, lifetime)) {
    return kFwpEDynamicSessionInProgress;
  }
  // Conditions are appended to record as they are read. On a refusal part-way through,
  // FwpmFilterAdd0 returns the error and discards record.
  for (std::uint32_t i = 0; i < filter.numFilterConditions; ++i) {
    const FwpmFilterCondition0& condition = filter.filterCondition[i];
    const std::optional<sim::WfpValue> value = ConditionValue(condition.conditionValue);
    if (!value) return kFwpENullPointer;
    record->conditions.push_back({condition.fieldKey, condition.matchType, *value});
  }
  // A default-constructed filter key is replaced by one from sim::NewGuid. A default-constructed
  // sublayer key selects kFwpmSublayerUniversal.
  record->key = filter.filterKey == Guid{} ? sim::NewGuid() : filter.filterKey;
  record->name = NameOf(filter.displayData);
  record->flags = filter.flags;
  record->providerKey = OptionalKey(filter.providerKey);
  record->layer = filter.layerKey;
  record->sublayer = filter.subLayerKey == Guid{} ? kFwpmSublayerUniversal : filter.subLayerKey;
  record->weight = *weight;
  record->action = filter.action.type;
  record->lifetime = lifetime;
  return kErrorSuccess;
}

// Checks against the given document (the transaction's view, or the machine's) run in this order:
// duplicate key, layer, sublayer, provider.
std::uint32_t AddFilterTo(Wfp& wfp, const WfpFilter& filter) {
  if (sim::FindFilterByKey(wfp, filter.key) != nullptr) return kFwpEAlreadyExists;
  // Only the two ALE connect layers are modelled; filters for any other layer are refused.
  if (filter.layer != kFwpmLayerAleAuthConnectV4 && filter.layer != kFwpmLayerAleAuthConnectV6) {
    return kFwpELayerNotFound;
  }
  // The universal sublayer needs no record in the document and carries no lifetime to check.
  if (filter.sublayer != kFwpmSublayerUniversal) {
    const WfpSublayer* sublayer = sim::FindSublayer(wfp, filter.sublayer);
    if (sublayer == nullptr) return kFwpESublayerNotFound;
    if (OutlivedBy(filter.lifetime, sublayer->lifetime)) return kFwpELifetimeMismatch;
  }
  if (const std::uint32_t refused =
          CheckProviderReference(wfp, filter.providerKey, filter.lifetime)) {
    return refused;
  }
  // Outside a transaction, the id was read from nextFilterId without advancing it; id 7 leaves
  // nextFilterId at 8. A reserved id is already below the counter, so the counter stays unchanged.
  wfp.nextFilterId = std::max(wfp.nextFilterId, filter.id + 1);
  wfp.filters.push_back(filter);
  return kErrorSuccess;
}

template <class Object, class Matches>
std::uint32_t EraseOne(std::vector<Object>& objects, Matches matches, std::uint32_t notFound) {
  // Erases every match; notFound is returned only when nothing matched.
  return std::erase_if(objects, matches) > 0 ? kErrorSuccess : notFound;
}

// The enumeration's next objects that still exist, at most requested.
template <class Object, class Find>
std::vector<Object> NextBatch(Enumeration& enumeration, const Wfp& wfp, std::uint32_t requested,
                              Find find) {
  // Keys whose objects are gone are skipped and do not count toward requested. A batch comes back
  // short only when the keys run out.
  std::vector<Object> batch;
  while (batch.size() < requested && enumeration.next < enumeration.keys.size()) {
    if (const Object* object = find(wfp, enumeration.keys[enumeration.next])) {
      batch.push_back(*object);
    }
    ++enumeration.next;
  }
  return batch;
}

// Names are stored as UTF-8 and returned as wide strings in the result arena.
wchar_t* CopyName(ResultArena& arena, const std::string& name) {
  return arena.Copy(sim::WideFromUtf8(name));
}

// An absent key becomes a null pointer; a present one becomes a copy in the arena.
Guid* CopyKey(ResultArena& arena, const std::optional<Guid>& key) {
  if (!key) return nullptr;
  return static_cast<Guid*>(arena.CopyBytes(&*key, sizeof(Guid), alignof(Guid)));
}

void FillEntry(ResultArena& arena, const WfpProvider& provider, FwpmProvider0* entry) {
  entry->providerKey = provider.key;
  entry->displayData.name = CopyName(arena, provider.name);
  entry->flags = provider.flags;
}

void FillEntry(ResultArena& arena, const WfpSublayer& sublayer, FwpmSublayer0* entry) {
  entry->subLayerKey = sublayer.key;
  entry->displayData.name = CopyName(arena, sublayer.name);
  entry->flags = sublayer.flags;
  entry->providerKey = CopyKey(arena, sublayer.providerKey);
  entry->weight = sublayer.weight;
}

// UINT64 and address-mask values are written to storage in the arena, because the entry holds
// pointers for them. Any other data type sets only the type.
void FillConditionValue(ResultArena& arena, const sim::WfpValue& value, FwpConditionValue0* entry) {
  entry->type = value.type;
  switch (value.type) {
    case kFwpUint8:
      entry->uint8 = static_cast<std::uint8_t>(value.number);
      break;
    case kFwpUint16:
      entry->uint16 = static_cast<std::uint16_t>(value.number);
      break;
    case kFwpUint32:
      entry->uint32 = static_cast<std::uint32_t>(value.number);
      break;
    case kFwpUint64:
      *(entry->uint64 = arena.New<std::uint64_t>()) = value.number;
      break;
    case kFwpV4AddrMask:
      entry->v4AddrMask = arena.New<FwpV4AddrAndMask>();
      *entry->v4AddrMask = {static_cast<std::uint32_t>(value.number), value.mask};
      break;
    default:
      break;
  }
}

void FillEntry(ResultArena& arena, const WfpFilter& filter, FwpmFilter0* entry) {
  entry->filterKey = filter.key;
  entry->displayData.name = CopyName(arena, filter.name);
  entry->flags = filter.flags;
  entry->providerKey = CopyKey(arena, filter.providerKey);
  entry->layerKey = filter.layer;
  entry->subLayerKey = filter.sublayer;
  // For FWP_EMPTY only the type is set.
  entry->weight.type = filter.weight.type;
  if (filter.weight.type == kFwpUint8) entry->weight.uint8 = filter.weight.number;
  if (filter.weight.type == kFwpUint64) {
    *(entry->weight.uint64 = arena.New<std::uint64_t>()) = filter.weight.number;
  }
  // Conditions are built in a local vector and then copied into the arena as one block, so the
  // returned array lives as long as the result.
  std::vector<FwpmFilterCondition0> conditions(filter.conditions.size());
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    conditions[i].fieldKey = filter.conditions[i].field;
    conditions[i].matchType = filter.conditions[i].matchType;
    FillConditionValue(arena, filter.conditions[i].value, &conditions[i].conditionValue);
  }
  entry->numFilterConditions = static_cast<std::uint32_t>(conditions.size());
  if (!conditions.empty()) {
    entry->filterCondition = static_cast<FwpmFilterCondition0*>(
        arena.CopyBytes(conditions.data(), conditions.size() * sizeof(FwpmFilterCondition0),
                        alignof(FwpmFilterCondition0)));
  }
  entry->action.type = filter.action;
  entry->filterId = filter.id;
}

template <class Object>
std::vector<Guid> KeysOf(const std::vector<Object>& objects) {
  std::vector<Guid> keys;
  for (const Object& object : objects) keys.push_back(object.key);
  return keys;
}

// Refuses a null enumHandle before the engine handle is checked.
std::uint32_t CreateEnumeration(FwpmEngineHandle engine, FwpmEnumHandle* enumHandle,
                                const char* call,
                                const std::function<std::vector<Guid>(const Wfp&)>& keys) {
  if (enumHandle == nullptr) return kFwpENullPointer;
  return WithSession(engine, call, "", [&](Session& session) {
    // The table's lock is already held here, because WithSession runs this body through With.
    const auto handle = Sessions().NewHandleLocked<FwpmEnumHandle>();
    // Keys come from what the session sees when the handle is made, its transaction's view
    // included.
    session.enumerations.emplace(handle, Enumeration{keys(session.Current()), 0});
    *enumHandle = handle;
    return kErrorSuccess;
  });
}

template <class Entry, class Object, class Find>
std::uint32_t EnumerateNext(FwpmEngineHandle engine, FwpmEnumHandle enumHandle,
                            std::uint32_t requested, Entry*** entries, std::uint32_t* returned,
                            const char* call, Find find) {
  // Both output pointers must be non-null, and this is checked before the engine handle.
  if (entries == nullptr || returned == nullptr) return kFwpENullPointer;
  return WithSession(engine, call, "", [&](Session& session) -> std::uint32_t {
    const auto found = session.enumerations.find(enumHandle);
    if (found == session.enumerations.end()) return kFwpEInvalidEnumerator;
    // Each call looks its keys up in the session's current view. Objects deleted after the handle
    // was made are skipped, and changed ones show their new state.
    const std::vector<Object> batch =
        NextBatch<Object>(found->second, session.Current(), requested, find);
    *entries = detail::BuildEntryArray<Entry>(batch.size(),
                                              [&](ResultArena& arena, std::size_t i, Entry* entry) {
                                                FillEntry(arena, batch[i], entry);
                                              });
    // A null array for a non-empty batch is taken as an allocation failure. An empty batch reports
    // 0 entries.
    if (!batch.empty() && *entries == nullptr) return sim::detail::kErrorNotEnoughMemory;
    *returned = static_cast<std::uint32_t>(batch.size());
    return kErrorSuccess;
  });
}

std::uint32_t DestroyEnumeration(FwpmEngineHandle engine, FwpmEnumHandle enumHandle,
                                 const char* call) {
  return WithSession(engine, call, "", [&](Session& session) -> std::uint32_t {
    // A handle already destroyed, or one this session never made, gives kFwpEInvalidEnumerator.
    return session.enumerations.erase(enumHandle) == 1 ? kErrorSuccess : kFwpEInvalidEnumerator;
  });
}

}  // namespace

std::uint32_t FwpmEngineOpen0(std::uint32_t authnService, const FwpmSession0* session,
                              FwpmEngineHandle* engineHandle) {
  if (engineHandle == nullptr) return kFwpENullPointer;
  // Any authentication service other than the two listed is refused.
  if (authnService != kRpcCAuthnWinnt && authnService != kRpcCAuthnDefault) {
    return kErrorInvalidParameter;
  }
  const std::string name = session == nullptr ? "" : NameOf(session->displayData);
  // The fault rule is checked before the admin check, so an injected fault wins over access
  // denied.
  if (const auto fault = sim::InjectedFault("FwpmEngineOpen0", name)) return *fault;
  if (!sim::HasAdminRights()) return kErrorAccessDenied;
  // A null session opens a session that is not dynamic.
  const bool dynamic = session != nullptr && (session->flags & kFwpmSessionFlagDynamic) != 0;
  *engineHandle = Sessions().Open(dynamic);
  return kErrorSuccess;
}

std::uint32_t FwpmEngineClose0(FwpmEngineHandle engineHandle) {
  // The handle and the fault rule are checked under the lock. The close itself is a separate
  // locked step.
  const std::uint32_t checked = Sessions().With(engineHandle, [](Session&) -> std::uint32_t {
    if (const auto fault = sim::InjectedFault("FwpmEngineClose0", "")) return *fault;
    return kErrorSuccess;
  });
  if (checked != kErrorSuccess) return checked;
  const std::optional<Session> closed = Sessions().Close(engineHandle);
  // kErrorInvalidHandle when the session was closed between the check and this step.
  if (!closed) return kErrorInvalidHandle;
  // Objects of a non-dynamic session stay. A dynamic session's objects are removed by EndLifetime
  // in one machine transaction. An open transaction is discarded without a commit.
  if (!closed->lifetime.IsDynamic()) return kErrorSuccess;
  return sim::Transact([&](sim::Transaction& transaction) {
    sim::EndLifetime(transaction.Get<Wfp>(), closed->lifetime);
    return sim::kTransactionSucceeded;
  });
}

std::uint32_t FwpmTransactionBegin0(FwpmEngineHandle engineHandle, std::uint32_t flags) {
  // Only the read-only flag is accepted; any other bit gives kFwpEInvalidFlags.
  if ((flags & ~kFwpmTxnReadOnly) != 0) return kFwpEInvalidFlags;
  return WithSession(engineHandle, "FwpmTransactionBegin0", "", [&](Session& session) {
    if (session.transaction) return kFwpETxnInProgress;
    // The view starts as a snapshot of the machine. Changes by other sessions made after this are
    // not seen until the commit replays against them.
    session.transaction =
        ExplicitTransaction{(flags & kFwpmTxnReadOnly) != 0, sim::Read<Wfp>(), {}};
    return kErrorSuccess;
  });
}

std::uint32_t FwpmTransactionCommit0(FwpmEngineHandle engineHandle) {
  return WithSession(engineHandle, "FwpmTransactionCommit0", "", [](Session& session) {
    if (!session.transaction) return kFwpENoTxnInProgress;
    // The transaction ends before the replay. A refused commit therefore also leaves no
    // transaction open, and its changes are not kept.
    const std::vector<Change> changes = std::move(session.transaction->changes);
    session.transaction.reset();
    // A transaction that changed nothing, read-only ones included, commits without touching the
    // machine.
    if (changes.empty()) return kErrorSuccess;
    return sim::Transact([&](sim::Transaction& transaction) {
      // Changes replay in the order they were made. The first refusal stops the replay, and its
      // code is the commit's result.
      for (const Change& change : changes) {
        if (const std::uint32_t refused = change(transaction.Get<Wfp>())) return refused;
      }
      return sim::kTransactionSucceeded;
    });
  });
}

std::uint32_t FwpmTransactionAbort0(FwpmEngineHandle engineHandle) {
  return WithSession(engineHandle, "FwpmTransactionAbort0", "", [](Session& session) {
    if (!session.transaction) return kFwpENoTxnInProgress;
    session.transaction.reset();
    return kErrorSuccess;
  });
}

std::uint32_t FwpmProviderAdd0(FwpmEngineHandle engineHandle, const FwpmProvider0* provider) {
  if (provider == nullptr) return kFwpENullPointer;
  if (provider->displayData.name == nullptr) return kFwpENullDisplayName;
  return WithSession(
      engineHandle, "FwpmProviderAdd0", NameOf(provider->displayData), [&](Session& session) {
        // A persistent provider cannot be added from a dynamic session.
        if (Persists(provider->flags, kFwpmProviderFlagPersistent, session.lifetime)) {
          return kFwpEDynamicSessionInProgress;
        }
        // The record is captured by value in the change, so a replay at commit does not depend on
        // the caller's structure.
        const WfpProvider record{provider->providerKey, NameOf(provider->displayData),
                                 provider->flags, session.lifetime};
        return Apply(session, [record](Wfp& wfp) {
          // The duplicate-key check sits inside the change, so it runs again against the machine
          // at commit.
          if (sim::FindProvider(wfp, record.key) != nullptr) return kFwpEAlreadyExists;
          wfp.providers.push_back(record);
          return kErrorSuccess;
        });
      });
}

std::uint32_t FwpmProviderDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  if (key == nullptr) return kFwpENullPointer;
  return WithSession(
      engineHandle, "FwpmProviderDeleteByKey0", sim::FormatGuid(*key), [&](Session& session) {
        return Apply(session, [key = *key](Wfp& wfp) {
          // A provider still named by a sublayer or filter is refused as in use. Because existence
          // is also checked, a missing provider falls through to kFwpEProviderNotFound rather than
          // in use.
          const bool referenced =
              std::ranges::any_of(wfp.sublayers,
                                  [&](const WfpSublayer& s) { return s.providerKey == key; }) ||
              std::ranges::any_of(wfp.filters,
                                  [&](const WfpFilter& f) { return f.providerKey == key; });
          if (referenced && sim::FindProvider(wfp, key) != nullptr) return kFwpEInUse;
          return EraseOne(
              wfp.providers, [&](const WfpProvider& p) { return p.key == key; },
              kFwpEProviderNotFound);
        });
      });
}

std::uint32_t FwpmSubLayerAdd0(FwpmEngineHandle engineHandle, const FwpmSublayer0* subLayer) {
  if (subLayer == nullptr) return kFwpENullPointer;
  if (subLayer->displayData.name == nullptr) return kFwpENullDisplayName;
  return WithSession(
      engineHandle, "FwpmSubLayerAdd0", NameOf(subLayer->displayData), [&](Session& session) {
        // A persistent sublayer cannot be added from a dynamic session.
        if (Persists(subLayer->flags, kFwpmSublayerFlagPersistent, session.lifetime)) {
          return kFwpEDynamicSessionInProgress;
        }
        const WfpSublayer record{subLayer->subLayerKey, NameOf(subLayer->displayData),
                                 subLayer->flags,       OptionalKey(subLayer->providerKey),
                                 subLayer->weight,      session.lifetime};
        return Apply(session, [record](Wfp& wfp) {
          // The universal sublayer's key counts as already existing.
          if (record.key == kFwpmSublayerUniversal ||
              sim::FindSublayer(wfp, record.key) != nullptr) {
            return kFwpEAlreadyExists;
          }
          if (const std::uint32_t refused =
                  CheckProviderReference(wfp, record.providerKey, record.lifetime)) {
            return refused;
          }
          wfp.sublayers.push_back(record);
          return kErrorSuccess;
        });
      });
}

std::uint32_t FwpmSubLayerDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  if (key == nullptr) return kFwpENullPointer;
  return WithSession(
      engineHandle, "FwpmSubLayerDeleteByKey0", sim::FormatGuid(*key), [&](Session& session) {
        return Apply(session, [key = *key](Wfp& wfp) {
          // The checks run in this order: the built-in universal sublayer, then not found, then in
          // use by any filter.
          if (key == kFwpmSublayerUniversal) return kFwpEBuiltinObject;
          if (sim::FindSublayer(wfp, key) == nullptr) return kFwpESublayerNotFound;
          if (std::ranges::any_of(wfp.filters,
                                  [&](const WfpFilter& f) { return f.sublayer == key; })) {
            return kFwpEInUse;
          }
          return EraseOne(
              wfp.sublayers, [&](const WfpSublayer& s) { return s.key == key; },
              kFwpESublayerNotFound);
        });
      });
}

std::uint32_t FwpmFilterAdd0(FwpmEngineHandle engineHandle, const FwpmFilter0* filter,
                             std::uint64_t* id) {
  if (filter == nullptr) return kFwpENullPointer;
  return WithSession(
      engineHandle, "FwpmFilterAdd0", NameOf(filter->displayData), [&](Session& session) {
        WfpFilter record;
        if (const std::uint32_t refused = FilterRecord(*filter, session.lifetime, &record)) {
          return refused;
        }
        std::uint32_t result = kErrorSuccess;
        // Inside a transaction, the id is fixed before the change is queued. The replay at commit
        // then adds the filter under the same id the caller was given.
        if (session.transaction) {
          // Ids are the machine's: a transaction takes its own at once, and
          // an abort does not give them back.
          record.id = ReserveFilterId();
          // The change captures record by value, reserved id included.
          result = Apply(session, [record](Wfp& wfp) { return AddFilterTo(wfp, record); });
        } else {
          result = sim::Transact([&](sim::Transaction& transaction) {
            Wfp& wfp = transaction.Get<Wfp>();
            // Outside a transaction, the id is read in the same machine transaction that adds the
            // filter, and AddFilterTo then advances the counter past it.
            record.id = wfp.nextFilterId;
            return AddFilterTo(wfp, record);
          });
        }
        // *id is written only on success. A null id pointer does not stop the filter being added.
        if (result == kErrorSuccess && id != nullptr) *id = record.id;
        return result;
      });
}

std::uint32_t FwpmFilterDeleteById0(FwpmEngineHandle engineHandle, std::uint64_t id) {
  return WithSession(
      engineHandle, "FwpmFilterDeleteById0", std::to_string(id), [&](Session& session) {
        // Deletion by id goes through Apply, so inside a transaction it removes the filter from
        // the view at once and from the machine at commit.
        return Apply(session, [id](Wfp& wfp) {
          return EraseOne(
              wfp.filters, [&](const WfpFilter& f) { return f.id == id; }, kFwpEFilterNotFound);
        });
      });
}

std::uint32_t FwpmFilterDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  if (key == nullptr) return kFwpENullPointer;
  return WithSession(
      engineHandle, "FwpmFilterDeleteByKey0", sim::FormatGuid(*key), [&](Session& session) {
        return Apply(session, [key = *key](Wfp& wfp) {
          return EraseOne(
              wfp.filters, [&](const WfpFilter& f) { return f.key == key; }, kFwpEFilterNotFound);
        });
      });
}

std::uint32_t FwpmFilterCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                          FwpmEnumHandle* enumHandle) {
  // Lists the keys of every filter, enabled or disabled, across all layers.
  return CreateEnumeration(engineHandle, enumHandle, "FwpmFilterCreateEnumHandle0",
                           [](const Wfp& wfp) { return KeysOf(wfp.filters); });
}

std::uint32_t FwpmFilterEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                              std::uint32_t numEntriesRequested, FwpmFilter0*** entries,
                              std::uint32_t* numEntriesReturned) {
  // Filters are looked up by key, so the entries carry each filter's current state.
  return EnumerateNext<FwpmFilter0, WfpFilter>(engineHandle, enumHandle, numEntriesRequested,
                                               entries, numEntriesReturned, "FwpmFilterEnum0",
                                               sim::FindFilterByKey);
}

std::uint32_t FwpmFilterDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                           FwpmEnumHandle enumHandle) {
  return DestroyEnumeration(engineHandle, enumHandle, "FwpmFilterDestroyEnumHandle0");
}

std::uint32_t FwpmSubLayerCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle) {
  return CreateEnumeration(engineHandle, enumHandle, "FwpmSubLayerCreateEnumHandle0",
                           [](const Wfp& wfp) { return KeysOf(wfp.sublayers); });
}

std::uint32_t FwpmSubLayerEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmSublayer0*** entries,
                                std::uint32_t* numEntriesReturned) {
  return EnumerateNext<FwpmSublayer0, WfpSublayer>(engineHandle, enumHandle, numEntriesRequested,
                                                   entries, numEntriesReturned, "FwpmSubLayerEnum0",
                                                   sim::FindSublayer);
}

std::uint32_t FwpmSubLayerDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle) {
  return DestroyEnumeration(engineHandle, enumHandle, "FwpmSubLayerDestroyEnumHandle0");
}

std::uint32_t FwpmProviderCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle) {
  return CreateEnumeration(engineHandle, enumHandle, "FwpmProviderCreateEnumHandle0",
                           [](const Wfp& wfp) { return KeysOf(wfp.providers); });
}

std::uint32_t FwpmProviderEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmProvider0*** entries,
                                std::uint32_t* numEntriesReturned) {
  return EnumerateNext<FwpmProvider0, WfpProvider>(engineHandle, enumHandle, numEntriesRequested,
                                                   entries, numEntriesReturned, "FwpmProviderEnum0",
                                                   sim::FindProvider);
}

std::uint32_t FwpmProviderDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle) {
  return DestroyEnumeration(engineHandle, enumHandle, "FwpmProviderDestroyEnumHandle0");
}

// Frees an array returned by an enumeration and sets the caller's pointer to null. A null p is
// ignored.
void FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  detail::FreeEntryArray(*p);
  *p = nullptr;
}

}  // namespace platform
