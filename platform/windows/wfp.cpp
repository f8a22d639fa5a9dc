// The Windows Filtering Platform on Windows. The trimmed structures are
// copied into Windows' full ones (every other field zero) on the way in,
// and enumeration results are copied out of the engine's memory, which is
// freed at once, into one block of our own for FwpmFreeMemory0.
#include "platform/wfp.h"

#include <windows.h>
#include <winsock2.h>

#include <fwpmu.h>

#include <bit>
#include <vector>

#include "platform/detail/result_block.h"

namespace platform {

// Each assert ties a header constant or structure size to Windows' own, so codes and Guid bytes
// pass through untranslated, and a mismatch stops the build.
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(FwpV4AddrAndMask) == sizeof(FWP_V4_ADDR_AND_MASK));
static_assert(kErrorSuccess == ERROR_SUCCESS);
static_assert(kFwpECalloutNotFound == static_cast<std::uint32_t>(FWP_E_CALLOUT_NOT_FOUND));
static_assert(kFwpEFilterNotFound == static_cast<std::uint32_t>(FWP_E_FILTER_NOT_FOUND));
static_assert(kFwpELayerNotFound == static_cast<std::uint32_t>(FWP_E_LAYER_NOT_FOUND));
static_assert(kFwpEProviderNotFound == static_cast<std::uint32_t>(FWP_E_PROVIDER_NOT_FOUND));
static_assert(kFwpESublayerNotFound == static_cast<std::uint32_t>(FWP_E_SUBLAYER_NOT_FOUND));
static_assert(kFwpEAlreadyExists == static_cast<std::uint32_t>(FWP_E_ALREADY_EXISTS));
static_assert(kFwpEInUse == static_cast<std::uint32_t>(FWP_E_IN_USE));
static_assert(kFwpEDynamicSessionInProgress ==
              static_cast<std::uint32_t>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS));
static_assert(kFwpENoTxnInProgress == static_cast<std::uint32_t>(FWP_E_NO_TXN_IN_PROGRESS));
static_assert(kFwpETxnInProgress == static_cast<std::uint32_t>(FWP_E_TXN_IN_PROGRESS));
static_assert(kFwpEIncompatibleTxn == static_cast<std::uint32_t>(FWP_E_INCOMPATIBLE_TXN));
static_assert(kFwpELifetimeMismatch == static_cast<std::uint32_t>(FWP_E_LIFETIME_MISMATCH));
static_assert(kFwpEBuiltinObject == static_cast<std::uint32_t>(FWP_E_BUILTIN_OBJECT));
static_assert(kFwpENullPointer == static_cast<std::uint32_t>(FWP_E_NULL_POINTER));
static_assert(kFwpEInvalidEnumerator == static_cast<std::uint32_t>(FWP_E_INVALID_ENUMERATOR));
static_assert(kFwpEInvalidFlags == static_cast<std::uint32_t>(FWP_E_INVALID_FLAGS));
static_assert(kFwpENullDisplayName == static_cast<std::uint32_t>(FWP_E_NULL_DISPLAY_NAME));
static_assert(kFwpEInvalidActionType == static_cast<std::uint32_t>(FWP_E_INVALID_ACTION_TYPE));
static_assert(kFwpEInvalidWeight == static_cast<std::uint32_t>(FWP_E_INVALID_WEIGHT));
static_assert(kRpcCAuthnWinnt == RPC_C_AUTHN_WINNT);
static_assert(kRpcCAuthnDefault == static_cast<std::uint32_t>(RPC_C_AUTHN_DEFAULT));
static_assert(kFwpEmpty == FWP_EMPTY);
static_assert(kFwpUint8 == FWP_UINT8);
static_assert(kFwpUint16 == FWP_UINT16);
static_assert(kFwpUint32 == FWP_UINT32);
static_assert(kFwpUint64 == FWP_UINT64);
static_assert(kFwpV4AddrMask == FWP_V4_ADDR_MASK);
static_assert(kFwpMatchEqual == FWP_MATCH_EQUAL);
static_assert(kFwpMatchNotEqual == FWP_MATCH_NOT_EQUAL);
static_assert(kFwpActionFlagTerminating == FWP_ACTION_FLAG_TERMINATING);
static_assert(kFwpActionFlagCallout == FWP_ACTION_FLAG_CALLOUT);
static_assert(kFwpActionBlock == FWP_ACTION_BLOCK);
static_assert(kFwpActionPermit == FWP_ACTION_PERMIT);
static_assert(kIpProtocolTcp == IPPROTO_TCP);
static_assert(kIpProtocolUdp == IPPROTO_UDP);

namespace {

using detail::ResultArena;

// The platform engine and enum handles convert to HANDLE implicitly. These overloads give every
// call site one spelling.
HANDLE Native(FwpmEngineHandle handle) {
  return handle;
}

HANDLE Native(FwpmEnumHandle handle) {
  return handle;
}

// Writes the handle a call made, only when it made one.
template <class Value>
std::uint32_t Opened(DWORD result, HANDLE opened, Value* handle) {
  // On failure the caller's handle keeps its prior value, and the native error code is returned
  // unchanged.
  if (result == ERROR_SUCCESS) *handle = static_cast<Value>(opened);
  return result;
}

// Guid and GUID have the same size (asserted above), so bit_cast carries the bytes across as they
// are.
GUID Native(const Guid& guid) {
  return std::bit_cast<GUID>(guid);
}

// The pointer overloads reinterpret in place and keep null as null, so an absent key stays absent.
const GUID* Native(const Guid* guid) {
  return reinterpret_cast<const GUID*>(guid);
}

GUID* Native(Guid* guid) {
  return reinterpret_cast<GUID*>(guid);
}

Guid FromNative(const GUID& guid) {
  return std::bit_cast<Guid>(guid);
}

// Only name and description are set, and both pointers are shared rather than duplicated. The
// caller's strings must therefore outlive the native call.
FWPM_DISPLAY_DATA0 Native(const FwpmDisplayData0& displayData) {
  FWPM_DISPLAY_DATA0 native{};
  native.name = displayData.name;
  native.description = displayData.description;
  return native;
}

// Only the 8-bit and 64-bit forms get a value. Any other type reaches the engine with just its
// type set, and the uint64 pointer is the caller's own.
FWP_VALUE0 Native(const FwpValue0& value) {
  FWP_VALUE0 native{};
  native.type = static_cast<FWP_DATA_TYPE>(value.type);
  if (value.type == kFwpUint8) native.uint8 = value.uint8;
  if (value.type == kFwpUint64) native.uint64 = value.uint64;
  return native;
}

// Scalar types are copied. The uint64 and address-mask pointers are shared with the caller, and
// any other type carries only its type.
FWP_CONDITION_VALUE0 Native(const FwpConditionValue0& value) {
  FWP_CONDITION_VALUE0 native{};
  native.type = static_cast<FWP_DATA_TYPE>(value.type);
  switch (value.type) {
    case kFwpUint8:
      native.uint8 = value.uint8;
      break;
    case kFwpUint16:
      native.uint16 = value.uint16;
      break;
    case kFwpUint32:
      native.uint32 = value.uint32;
      break;
    case kFwpUint64:
      native.uint64 = value.uint64;
      break;
    case kFwpV4AddrMask:
      // FwpV4AddrAndMask has the native size (asserted above), so the caller's pair is handed over
      // by address without a copy.
      native.v4AddrMask = reinterpret_cast<FWP_V4_ADDR_AND_MASK*>(value.v4AddrMask);
      break;
    default:
      break;
  }
  return native;
}

// Copies the string into the arena so it outlives the engine memory freed in EnumerateNative. A
// null name stays null.
wchar_t* CopyName(ResultArena& arena, const wchar_t* name) {
  return name == nullptr ? nullptr : arena.Copy(std::wstring(name));
}

// providerKey is optional in the native structures, so null means no provider and is kept as null.
Guid* CopyKey(ResultArena& arena, const GUID* key) {
  if (key == nullptr) return nullptr;
  return static_cast<Guid*>(arena.CopyBytes(key, sizeof(GUID), alignof(Guid)));
}

// Copies one T into the arena at T's alignment. It serves the pointer members of native results,
// such as uint64 values and address masks.
template <class T>
T* CopyValue(ResultArena& arena, const T* value) {
  if (value == nullptr) return nullptr;
  return static_cast<T*>(arena.CopyBytes(value, sizeof(T), alignof(T)));
}

// Each Fill overload is chosen by the NativeEntry type EnumerateNative is instantiated with.
// Embedded GUIDs are copied by value, and pointed-to members are copied through the arena.
void Fill(ResultArena& arena, const FWPM_PROVIDER0& native, FwpmProvider0* entry) {
  entry->providerKey = FromNative(native.providerKey);
  entry->displayData.name = CopyName(arena, native.displayData.name);
  entry->displayData.description = CopyName(arena, native.displayData.description);
  entry->flags = native.flags;
}

// A sublayer adds an optional provider key and its weight to the fields a provider has.
void Fill(ResultArena& arena, const FWPM_SUBLAYER0& native, FwpmSublayer0* entry) {
  entry->subLayerKey = FromNative(native.subLayerKey);
  entry->displayData.name = CopyName(arena, native.displayData.name);
  entry->displayData.description = CopyName(arena, native.displayData.description);
  entry->flags = native.flags;
  entry->providerKey = CopyKey(arena, native.providerKey);
  entry->weight = native.weight;
}

// Reverse of Native(FwpConditionValue0): scalars by value, while the uint64 and address mask are
// copied into the arena so nothing points into engine memory. Other types keep only their type.
FwpConditionValue0 Copy(ResultArena& arena, const FWP_CONDITION_VALUE0& native) {
  FwpConditionValue0 value;
  value.type = native.type;
  switch (native.type) {
    case FWP_UINT8:
      value.uint8 = native.uint8;
      break;
    case FWP_UINT16:
      value.uint16 = native.uint16;
      break;
    case FWP_UINT32:
      value.uint32 = native.uint32;
      break;
    case FWP_UINT64:
      value.uint64 = CopyValue(arena, native.uint64);
      break;
    case FWP_V4_ADDR_MASK:
      // The native pair is copied at its own size. The cast relies on the equal sizes asserted
      // above.
      value.v4AddrMask = reinterpret_cast<FwpV4AddrAndMask*>(CopyValue(arena, native.v4AddrMask));
      break;
    default:
      break;
  }
  return value;
}

void Fill(ResultArena& arena, const FWPM_FILTER0& native, FwpmFilter0* entry) {
  entry->filterKey = FromNative(native.filterKey);
  entry->displayData.name = CopyName(arena, native.displayData.name);
  entry->displayData.description = CopyName(arena, native.displayData.description);
  entry->flags = native.flags;
  entry->providerKey = CopyKey(arena, native.providerKey);
  entry->layerKey = FromNative(native.layerKey);
  entry->subLayerKey = FromNative(native.subLayerKey);
  // Only the 8-bit and 64-bit weight forms are copied, the same two that Native(FwpValue0) sends.
  entry->weight.type = native.weight.type;
  if (native.weight.type == FWP_UINT8) entry->weight.uint8 = native.weight.uint8;
  if (native.weight.type == FWP_UINT64)
    entry->weight.uint64 = CopyValue(arena, native.weight.uint64);
  // Conditions are built in a local vector and then copied into the arena as one contiguous array,
  // so filterCondition points into the block FwpmFreeMemory0 releases. For example, 3 conditions
  // take one CopyBytes of 3 * sizeof(FwpmFilterCondition0) bytes.
  std::vector<FwpmFilterCondition0> conditions(native.numFilterConditions);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const FWPM_FILTER_CONDITION0& condition = native.filterCondition[i];
    conditions[i].fieldKey = FromNative(condition.fieldKey);
    conditions[i].matchType = condition.matchType;
    conditions[i].conditionValue = Copy(arena, condition.conditionValue);
  }
  entry->numFilterConditions = native.numFilterConditions;
  // With no conditions, filterCondition is not assigned here and the count above is 0.
  if (!conditions.empty()) {
    entry->filterCondition = static_cast<FwpmFilterCondition0*>(
        arena.CopyBytes(conditions.data(), conditions.size() * sizeof(FwpmFilterCondition0),
                        alignof(FwpmFilterCondition0)));
  }
  // Only the action type is carried over from the native action.
  entry->action.type = native.action.type;
  entry->filterId = native.filterId;
}

// Runs one of the Enum calls and copies its result out of the engine's
// memory.
template <class Entry, class NativeEntry>
std::uint32_t EnumerateNative(DWORD (*enumerate)(HANDLE, HANDLE, UINT32, NativeEntry***, UINT32*),
                              FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                              std::uint32_t numEntriesRequested, Entry*** entries,
                              std::uint32_t* numEntriesReturned) {
  // Checked before the engine is called, because both out-parameters are written below.
  if (entries == nullptr || numEntriesReturned == nullptr) return kFwpENullPointer;
  NativeEntry** native = nullptr;
  UINT32 count = 0;
  // The engine allocates native. It is released on every path below, success or failure.
  DWORD result =
      enumerate(Native(engineHandle), Native(enumHandle), numEntriesRequested, &native, &count);
  *entries = nullptr;
  *numEntriesReturned = 0;
  // A zero count builds no block at all.
  if (result == ERROR_SUCCESS && count != 0) {
    *entries = detail::BuildEntryArray<Entry>(
        count,
        [&](ResultArena& arena, std::size_t i, Entry* entry) { Fill(arena, *native[i], entry); });
    // A null array after a nonzero count is reported as ERROR_NOT_ENOUGH_MEMORY.
    // numEntriesReturned then stays 0.
    if (*entries == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (*entries != nullptr) *numEntriesReturned = count;
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&native));
  return result;
}

}  // namespace

std::uint32_t FwpmEngineOpen0(std::uint32_t authnService, const FwpmSession0* session,
                              FwpmEngineHandle* engineHandle) {
  // A null session is passed to the engine as null, not as a zeroed structure.
  FWPM_SESSION0 native{};
  if (session != nullptr) {
    native.sessionKey = Native(session->sessionKey);
    native.displayData = Native(session->displayData);
    native.flags = session->flags;
    native.txnWaitTimeoutInMSec = session->txnWaitTimeoutInMSec;
  }
  HANDLE opened = nullptr;
  // With the server name and auth identity null, the local engine is opened under the caller's own
  // identity.
  const DWORD result = ::FwpmEngineOpen0(nullptr, authnService, nullptr,
                                         session == nullptr ? nullptr : &native, &opened);
  return Opened(result, opened, engineHandle);
}

std::uint32_t FwpmEngineClose0(FwpmEngineHandle engineHandle) {
  return ::FwpmEngineClose0(Native(engineHandle));
}

std::uint32_t FwpmTransactionBegin0(FwpmEngineHandle engineHandle, std::uint32_t flags) {
  return ::FwpmTransactionBegin0(Native(engineHandle), flags);
}

std::uint32_t FwpmTransactionCommit0(FwpmEngineHandle engineHandle) {
  return ::FwpmTransactionCommit0(Native(engineHandle));
}

std::uint32_t FwpmTransactionAbort0(FwpmEngineHandle engineHandle) {
  return ::FwpmTransactionAbort0(Native(engineHandle));
}

std::uint32_t FwpmProviderAdd0(FwpmEngineHandle engineHandle, const FwpmProvider0* provider) {
  // A null provider is forwarded, so the engine itself chooses the error. The security descriptor
  // is always null.
  if (provider == nullptr) return ::FwpmProviderAdd0(Native(engineHandle), nullptr, nullptr);
  FWPM_PROVIDER0 native{};
  native.providerKey = Native(provider->providerKey);
  native.displayData = Native(provider->displayData);
  native.flags = provider->flags;
  return ::FwpmProviderAdd0(Native(engineHandle), &native, nullptr);
}

std::uint32_t FwpmProviderDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  return ::FwpmProviderDeleteByKey0(Native(engineHandle), Native(key));
}

std::uint32_t FwpmSubLayerAdd0(FwpmEngineHandle engineHandle, const FwpmSublayer0* subLayer) {
  if (subLayer == nullptr) return ::FwpmSubLayerAdd0(Native(engineHandle), nullptr, nullptr);
  FWPM_SUBLAYER0 native{};
  native.subLayerKey = Native(subLayer->subLayerKey);
  native.displayData = Native(subLayer->displayData);
  native.flags = subLayer->flags;
  // Goes through the pointer overload, so a null provider key stays null.
  native.providerKey = Native(subLayer->providerKey);
  native.weight = subLayer->weight;
  return ::FwpmSubLayerAdd0(Native(engineHandle), &native, nullptr);
}

std::uint32_t FwpmSubLayerDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  return ::FwpmSubLayerDeleteByKey0(Native(engineHandle), Native(key));
}

std::uint32_t FwpmFilterAdd0(FwpmEngineHandle engineHandle, const FwpmFilter0* filter,
                             std::uint64_t* id) {
  // A null filter is forwarded to the engine. On success the engine writes the new filter ID
  // through id.
  if (filter == nullptr) return ::FwpmFilterAdd0(Native(engineHandle), nullptr, nullptr, id);
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  // Each trimmed condition becomes a native one in the local vector. The vector lives until
  // FwpmFilterAdd0 returns, since native.filterCondition points into it.
  for (std::uint32_t i = 0; filter->filterCondition != nullptr && i < filter->numFilterConditions;
       ++i) {
    const FwpmFilterCondition0& condition = filter->filterCondition[i];
    FWPM_FILTER_CONDITION0 native{};
    native.fieldKey = Native(condition.fieldKey);
    native.matchType = static_cast<FWP_MATCH_TYPE>(condition.matchType);
    native.conditionValue = Native(condition.conditionValue);
    conditions.push_back(native);
  }
  FWPM_FILTER0 native{};
  native.filterKey = Native(filter->filterKey);
  native.displayData = Native(filter->displayData);
  native.flags = filter->flags;
  native.providerKey = Native(filter->providerKey);
  native.layerKey = Native(filter->layerKey);
  native.subLayerKey = Native(filter->subLayerKey);
  // Goes through Native(FwpValue0), so only 8-bit and 64-bit weights carry a value.
  native.weight = Native(filter->weight);
  native.numFilterConditions = filter->numFilterConditions;
  native.filterCondition = filter->filterCondition == nullptr ? nullptr : conditions.data();
  // Only the action type is set. The zero-initialized structure leaves every other action member
  // zero.
  native.action.type = filter->action.type;
  return ::FwpmFilterAdd0(Native(engineHandle), &native, nullptr, id);
}

std::uint32_t FwpmFilterDeleteById0(FwpmEngineHandle engineHandle, std::uint64_t id) {
  return ::FwpmFilterDeleteById0(Native(engineHandle), id);
}

std::uint32_t FwpmFilterDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key) {
  return ::FwpmFilterDeleteByKey0(Native(engineHandle), Native(key));
}

std::uint32_t FwpmFilterCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                          FwpmEnumHandle* enumHandle) {
  HANDLE opened = nullptr;
  // With a null enumeration template, the handle enumerates every filter. The same holds for the
  // sublayer and provider handles below.
  return Opened(::FwpmFilterCreateEnumHandle0(Native(engineHandle), nullptr, &opened), opened,
                enumHandle);
}

std::uint32_t FwpmFilterEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                              std::uint32_t numEntriesRequested, FwpmFilter0*** entries,
                              std::uint32_t* numEntriesReturned) {
  // The entries come back in one block of our own. The caller frees that block with
  // platform::FwpmFreeMemory0, never the native call.
  return EnumerateNative(::FwpmFilterEnum0, engineHandle, enumHandle, numEntriesRequested, entries,
                         numEntriesReturned);
}

std::uint32_t FwpmFilterDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                           FwpmEnumHandle enumHandle) {
  return ::FwpmFilterDestroyEnumHandle0(Native(engineHandle), Native(enumHandle));
}

std::uint32_t FwpmSubLayerCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle) {
  HANDLE opened = nullptr;
  return Opened(::FwpmSubLayerCreateEnumHandle0(Native(engineHandle), nullptr, &opened), opened,
                enumHandle);
}

std::uint32_t FwpmSubLayerEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmSublayer0*** entries,
                                std::uint32_t* numEntriesReturned) {
  return EnumerateNative(::FwpmSubLayerEnum0, engineHandle, enumHandle, numEntriesRequested,
                         entries, numEntriesReturned);
}

std::uint32_t FwpmSubLayerDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle) {
  return ::FwpmSubLayerDestroyEnumHandle0(Native(engineHandle), Native(enumHandle));
}

std::uint32_t FwpmProviderCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle) {
  HANDLE opened = nullptr;
  return Opened(::FwpmProviderCreateEnumHandle0(Native(engineHandle), nullptr, &opened), opened,
                enumHandle);
}

std::uint32_t FwpmProviderEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmProvider0*** entries,
                                std::uint32_t* numEntriesReturned) {
  return EnumerateNative(::FwpmProviderEnum0, engineHandle, enumHandle, numEntriesRequested,
                         entries, numEntriesReturned);
}

std::uint32_t FwpmProviderDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle) {
  return ::FwpmProviderDestroyEnumHandle0(Native(engineHandle), Native(enumHandle));
}

// Frees a block built by the Enum wrappers and nulls the caller's pointer; a null p is ignored.
// Engine memory is already released inside EnumerateNative.
void FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  detail::FreeEntryArray(*p);
  *p = nullptr;
}

}  // namespace platform
