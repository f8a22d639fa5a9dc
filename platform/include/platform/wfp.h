// Windows Filtering Platform management (fwpuclnt.dll): engine sessions,
// providers, sublayers, filters, transactions and enumerations.
//
// The structures keep Windows' names and field names and are trimmed to the
// fields the system sets or reads; on Windows they are copied into the full
// structures, with every other field zero. FWP_VALUE0 and
// FWP_CONDITION_VALUE0 keep only the union members the system uses.
// Parameters that the system always passes as null (server name,
// authentication identity, security descriptors, enumeration templates)
// are left out.
//
// Results are Windows' DWORDs: ERROR_SUCCESS (kErrorSuccess, 0), a Win32
// error such as ERROR_ACCESS_DENIED or ERROR_INVALID_HANDLE, or an FWP_E_*
// code.
#pragma once

#include <cstdint>

#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/registry.h"

namespace platform {

// The HANDLE FwpmEngineOpen0 hands out, and the enumeration handles made on
// it. They are closed by the WFP calls, not by CloseHandle, so each has a
// type of its own.
struct FwpmEngineObject;
struct FwpmEnumObject;
using FwpmEngineHandle = FwpmEngineObject*;
using FwpmEnumHandle = FwpmEnumObject*;

// FWP_E_* codes.
inline constexpr std::uint32_t kFwpECalloutNotFound = 0x80320001;
inline constexpr std::uint32_t kFwpEFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kFwpELayerNotFound = 0x80320004;
inline constexpr std::uint32_t kFwpEProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kFwpESublayerNotFound = 0x80320007;
inline constexpr std::uint32_t kFwpEAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kFwpEInUse = 0x8032000A;
inline constexpr std::uint32_t kFwpEDynamicSessionInProgress = 0x8032000B;
inline constexpr std::uint32_t kFwpENoTxnInProgress = 0x8032000D;
inline constexpr std::uint32_t kFwpETxnInProgress = 0x8032000E;
inline constexpr std::uint32_t kFwpEIncompatibleTxn = 0x80320011;
inline constexpr std::uint32_t kFwpELifetimeMismatch = 0x80320016;
inline constexpr std::uint32_t kFwpEBuiltinObject = 0x80320017;
inline constexpr std::uint32_t kFwpENullPointer = 0x8032001C;
inline constexpr std::uint32_t kFwpEInvalidEnumerator = 0x8032001D;
inline constexpr std::uint32_t kFwpEInvalidFlags = 0x8032001E;
inline constexpr std::uint32_t kFwpENullDisplayName = 0x80320023;
inline constexpr std::uint32_t kFwpEInvalidActionType = 0x80320024;
inline constexpr std::uint32_t kFwpEInvalidWeight = 0x80320025;

// RPC_C_AUTHN_WINNT and RPC_C_AUTHN_DEFAULT.
inline constexpr std::uint32_t kRpcCAuthnWinnt = 10;
inline constexpr std::uint32_t kRpcCAuthnDefault = 0xFFFFFFFF;

// FWPM_SESSION0 flags.
inline constexpr std::uint32_t kFwpmSessionFlagDynamic = 0x00000001;

// FwpmTransactionBegin0 flags.
inline constexpr std::uint32_t kFwpmTxnReadOnly = 0x00000001;

// FWPM_PROVIDER0 and FWPM_SUBLAYER0 flags.
inline constexpr std::uint32_t kFwpmProviderFlagPersistent = 0x00000001;
inline constexpr std::uint16_t kFwpmSublayerFlagPersistent = 0x0001;

// FWPM_FILTER0 flags.
inline constexpr std::uint32_t kFwpmFilterFlagPersistent = 0x00000001;
inline constexpr std::uint32_t kFwpmFilterFlagBoottime = 0x00000002;
inline constexpr std::uint32_t kFwpmFilterFlagClearActionRight = 0x00000008;
inline constexpr std::uint32_t kFwpmFilterFlagDisabled = 0x00000020;

// FWP_DATA_TYPE values.
inline constexpr std::uint32_t kFwpEmpty = 0;
inline constexpr std::uint32_t kFwpUint8 = 1;
inline constexpr std::uint32_t kFwpUint16 = 2;
inline constexpr std::uint32_t kFwpUint32 = 3;
inline constexpr std::uint32_t kFwpUint64 = 4;
inline constexpr std::uint32_t kFwpV4AddrMask = 0x100;

// FWP_MATCH_TYPE values.
inline constexpr std::uint32_t kFwpMatchEqual = 0;
inline constexpr std::uint32_t kFwpMatchNotEqual = 10;

// FWP_ACTION_TYPE values.
inline constexpr std::uint32_t kFwpActionFlagTerminating = 0x00001000;
inline constexpr std::uint32_t kFwpActionFlagCallout = 0x00004000;
inline constexpr std::uint32_t kFwpActionBlock = 0x1 | kFwpActionFlagTerminating;
inline constexpr std::uint32_t kFwpActionPermit = 0x2 | kFwpActionFlagTerminating;

// IPPROTO_TCP and IPPROTO_UDP, as FWPM_CONDITION_IP_PROTOCOL compares them.
inline constexpr std::uint8_t kIpProtocolTcp = 6;
inline constexpr std::uint8_t kIpProtocolUdp = 17;

// FWPM_LAYER_ALE_AUTH_CONNECT_V4 and _V6: outbound connections (a TCP
// connect, the first UDP datagram to a remote endpoint) as they are
// authorised.
inline constexpr Guid kFwpmLayerAleAuthConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr Guid kFwpmLayerAleAuthConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};

// FWPM_SUBLAYER_UNIVERSAL: where a filter without a sublayer key goes.
inline constexpr Guid kFwpmSublayerUniversal{
    0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x74}};

// Condition fields: FWPM_CONDITION_IP_PROTOCOL (FWP_UINT8),
// FWPM_CONDITION_IP_REMOTE_PORT (FWP_UINT16), FWPM_CONDITION_IP_REMOTE_ADDRESS
// (FWP_UINT32 or FWP_V4_ADDR_MASK on the IPv4 layers, in host byte order) and
// FWPM_CONDITION_IP_LOCAL_INTERFACE (FWP_UINT64, a NET_LUID's value).
inline constexpr Guid kFwpmConditionIpProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr Guid kFwpmConditionIpRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr Guid kFwpmConditionIpRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr Guid kFwpmConditionIpLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};

// FWPM_DISPLAY_DATA0.
struct FwpmDisplayData0 {
  wchar_t* name = nullptr;
  wchar_t* description = nullptr;
};

// FWP_V4_ADDR_AND_MASK, host byte order.
struct FwpV4AddrAndMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
};

// FWP_VALUE0, as a filter weight: FWP_EMPTY (the engine picks), FWP_UINT8
// (a weight range from 0 to 15, the engine picks within it) or FWP_UINT64.
struct FwpValue0 {
  std::uint32_t type = kFwpEmpty;
  union {
    std::uint8_t uint8;
    std::uint64_t* uint64 = nullptr;
  };
};

// FWP_CONDITION_VALUE0.
struct FwpConditionValue0 {
  std::uint32_t type = kFwpEmpty;
  union {
    std::uint8_t uint8;
    std::uint16_t uint16;
    std::uint32_t uint32;
    std::uint64_t* uint64 = nullptr;
    FwpV4AddrAndMask* v4AddrMask;
  };
};

// FWPM_FILTER_CONDITION0. Conditions on one field match when any of them
// does; conditions on different fields must all match.
struct FwpmFilterCondition0 {
  Guid fieldKey;
  std::uint32_t matchType = kFwpMatchEqual;
  FwpConditionValue0 conditionValue;
};

// FWPM_ACTION0 without the callout key: the system adds permit and block
// filters only.
struct FwpmAction0 {
  std::uint32_t type = 0;
};

// FWPM_SESSION0.
struct FwpmSession0 {
  Guid sessionKey;
  FwpmDisplayData0 displayData;
  std::uint32_t flags = 0;
  std::uint32_t txnWaitTimeoutInMSec = 0;
};

// FWPM_PROVIDER0.
struct FwpmProvider0 {
  Guid providerKey;
  FwpmDisplayData0 displayData;
  std::uint32_t flags = 0;
};

// FWPM_SUBLAYER0. Sublayers are evaluated from the highest weight down.
struct FwpmSublayer0 {
  Guid subLayerKey;
  FwpmDisplayData0 displayData;
  std::uint16_t flags = 0;
  Guid* providerKey = nullptr;
  std::uint16_t weight = 0;
};

// FWPM_FILTER0. A zero filterKey makes the engine choose one; filterId is
// set by the engine.
struct FwpmFilter0 {
  Guid filterKey;
  FwpmDisplayData0 displayData;
  std::uint32_t flags = 0;
  Guid* providerKey = nullptr;
  Guid layerKey;
  Guid subLayerKey;
  FwpValue0 weight;
  std::uint32_t numFilterConditions = 0;
  FwpmFilterCondition0* filterCondition = nullptr;
  FwpmAction0 action;
  std::uint64_t filterId = 0;
};

// Opens a session to the local filter engine. session may be null (a
// session that is not dynamic); a dynamic session's objects are deleted
// when the session closes, also when its process ends.
std::uint32_t FwpmEngineOpen0(std::uint32_t authnService, const FwpmSession0* session,
                              FwpmEngineHandle* engineHandle);
std::uint32_t FwpmEngineClose0(FwpmEngineHandle engineHandle);

using UniqueFwpmEngine = Owned<NullableHandleFamily<FwpmEngineHandle, FwpmEngineClose0>>;

// One explicit transaction per session: its changes take effect together
// at the commit, or not at all.
std::uint32_t FwpmTransactionBegin0(FwpmEngineHandle engineHandle, std::uint32_t flags);
std::uint32_t FwpmTransactionCommit0(FwpmEngineHandle engineHandle);
std::uint32_t FwpmTransactionAbort0(FwpmEngineHandle engineHandle);

std::uint32_t FwpmProviderAdd0(FwpmEngineHandle engineHandle, const FwpmProvider0* provider);
std::uint32_t FwpmProviderDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key);

std::uint32_t FwpmSubLayerAdd0(FwpmEngineHandle engineHandle, const FwpmSublayer0* subLayer);
std::uint32_t FwpmSubLayerDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key);

// id may be null.
std::uint32_t FwpmFilterAdd0(FwpmEngineHandle engineHandle, const FwpmFilter0* filter,
                             std::uint64_t* id);
std::uint32_t FwpmFilterDeleteById0(FwpmEngineHandle engineHandle, std::uint64_t id);
std::uint32_t FwpmFilterDeleteByKey0(FwpmEngineHandle engineHandle, const Guid* key);

// Enumerations over every object of a kind. Each Enum call returns up to
// numEntriesRequested objects after those returned before, as an array the
// engine allocates (null when it returns none), to be freed with
// FwpmFreeMemory0.
std::uint32_t FwpmFilterCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                          FwpmEnumHandle* enumHandle);
std::uint32_t FwpmFilterEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                              std::uint32_t numEntriesRequested, FwpmFilter0*** entries,
                              std::uint32_t* numEntriesReturned);
std::uint32_t FwpmFilterDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                           FwpmEnumHandle enumHandle);

std::uint32_t FwpmSubLayerCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle);
std::uint32_t FwpmSubLayerEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmSublayer0*** entries,
                                std::uint32_t* numEntriesReturned);
std::uint32_t FwpmSubLayerDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle);

std::uint32_t FwpmProviderCreateEnumHandle0(FwpmEngineHandle engineHandle,
                                            FwpmEnumHandle* enumHandle);
std::uint32_t FwpmProviderEnum0(FwpmEngineHandle engineHandle, FwpmEnumHandle enumHandle,
                                std::uint32_t numEntriesRequested, FwpmProvider0*** entries,
                                std::uint32_t* numEntriesReturned);
std::uint32_t FwpmProviderDestroyEnumHandle0(FwpmEngineHandle engineHandle,
                                             FwpmEnumHandle enumHandle);

// Frees what an Enum call returned and sets *p to null; a null *p is
// allowed.
void FwpmFreeMemory0(void** p);

}  // namespace platform
