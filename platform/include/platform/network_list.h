// COM and the Network List Manager: the machine's networks (network
// profiles) and their names.
//
// The COM interfaces are functions over one handle type per interface, each
// a method of INetworkListManager, IEnumNetworks or INetwork with its
// HRESULT (Release is that interface's IUnknown::Release). Strings the
// manager hands out are BSTRs, freed with SysFreeString.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kEAccessDenied = static_cast<HResult>(0x80070005);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kEPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106);
inline constexpr HResult kCoENotInitialized = static_cast<HResult>(0x800401F0);
inline constexpr HResult kRegdbEClassNotReg = static_cast<HResult>(0x80040154);

inline bool Succeeded(HResult result) {
  return result >= 0;
}

// HRESULT_FROM_WIN32.
inline HResult HResultFromWin32(std::uint32_t error) {
  return error == 0 ? kSOk : static_cast<HResult>((error & 0x0000FFFF) | 0x80070000);
}

// CoInitializeEx apartment models.
inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;

// CLSCTX values.
inline constexpr std::uint32_t kClsctxInprocServer = 0x1;
inline constexpr std::uint32_t kClsctxAll = 0x17;

// NLM_ENUM_NETWORK.
inline constexpr std::uint32_t kNlmEnumNetworkConnected = 0x01;
inline constexpr std::uint32_t kNlmEnumNetworkDisconnected = 0x02;
inline constexpr std::uint32_t kNlmEnumNetworkAll = 0x03;

// S_OK for the thread's first call, S_FALSE when the thread already is in
// that apartment model, RPC_E_CHANGED_MODE when it is in the other one.
// Each call that succeeds (S_OK or S_FALSE) needs its CoUninitialize.
HResult CoInitializeEx(void* reserved, std::uint32_t coInit);
void CoUninitialize();

// The calling thread's CoInitializeEx for a scope, undone at its end when
// it succeeded.
class ComInitialization {
 public:
  explicit ComInitialization(std::uint32_t coInit) : result_(CoInitializeEx(nullptr, coInit)) {}
  ~ComInitialization() {
    if (result_ == kSOk || result_ == kSFalse) CoUninitialize();
  }
  ComInitialization(const ComInitialization&) = delete;
  ComInitialization& operator=(const ComInitialization&) = delete;

 private:
  const HResult result_;
};

// BSTR.
using Bstr = wchar_t*;
Bstr SysAllocString(const wchar_t* text);
void SysFreeString(Bstr text);

using UniqueBstr = Owned<NullableHandleFamily<Bstr, SysFreeString>>;

struct NetworkListManagerObject;
struct EnumNetworksObject;
struct NetworkObject;
// INetworkListManager*, IEnumNetworks* and INetwork*.
using NetworkListManagerHandle = NetworkListManagerObject*;
using EnumNetworksHandle = EnumNetworksObject*;
using NetworkHandle = NetworkObject*;

// CoCreateInstance(CLSID_NetworkListManager, nullptr, clsContext,
// IID_INetworkListManager, manager).
HResult CoCreateNetworkListManager(std::uint32_t clsContext, NetworkListManagerHandle* manager);

// The methods, named as Windows' C bindings name them.
HResult INetworkListManager_GetNetworks(NetworkListManagerHandle manager, std::uint32_t flags,
                                        EnumNetworksHandle* networks);
// Up to count networks into the array; S_FALSE when fewer were left.
// fetched may be null when count is 1.
HResult IEnumNetworks_Next(EnumNetworksHandle networks, std::uint32_t count, NetworkHandle* network,
                           std::uint32_t* fetched);
HResult INetwork_GetName(NetworkHandle network, Bstr* name);
HResult INetwork_SetName(NetworkHandle network, Bstr name);

std::uint32_t INetworkListManager_Release(NetworkListManagerHandle manager);
std::uint32_t IEnumNetworks_Release(EnumNetworksHandle networks);
std::uint32_t INetwork_Release(NetworkHandle network);

// Each owner releases its interface once.
using UniqueNetworkListManager =
    Owned<NullableHandleFamily<NetworkListManagerHandle, INetworkListManager_Release>>;
using UniqueEnumNetworks = Owned<NullableHandleFamily<EnumNetworksHandle, IEnumNetworks_Release>>;
using UniqueNetwork = Owned<NullableHandleFamily<NetworkHandle, INetwork_Release>>;

}  // namespace platform
