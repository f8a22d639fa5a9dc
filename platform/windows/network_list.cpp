/*
 * Wraps the COM calls for the Network List Manager: COM startup and shutdown, BSTR allocation,
 * creating the manager, enumerating networks, reading and setting names, and releasing each
 * interface. A thread calls CoInitializeEx before creating the manager. Each handle obtained must
 * be released with its matching Release wrapper, and a successful CoInitializeEx is balanced by
 * CoUninitialize.
 */
#include "platform/network_list.h"

#include <windows.h>

#include <netlistmgr.h>
#include <objbase.h>
#include <oleauto.h>

namespace platform {

static_assert(kSOk == S_OK);
static_assert(kSFalse == S_FALSE);
static_assert(kEAccessDenied == E_ACCESSDENIED);
static_assert(kEInvalidArg == E_INVALIDARG);
static_assert(kEPointer == E_POINTER);
static_assert(kRpcEChangedMode == RPC_E_CHANGED_MODE);
static_assert(kCoENotInitialized == CO_E_NOTINITIALIZED);
static_assert(kRegdbEClassNotReg == REGDB_E_CLASSNOTREG);
static_assert(kCoinitMultithreaded == COINIT_MULTITHREADED);
static_assert(kCoinitApartmentThreaded == COINIT_APARTMENTTHREADED);
static_assert(kClsctxInprocServer == CLSCTX_INPROC_SERVER);
static_assert(kClsctxAll == CLSCTX_ALL);
static_assert(kNlmEnumNetworkConnected == NLM_ENUM_NETWORK_CONNECTED);
static_assert(kNlmEnumNetworkDisconnected == NLM_ENUM_NETWORK_DISCONNECTED);
static_assert(kNlmEnumNetworkAll == NLM_ENUM_NETWORK_ALL);

namespace {

// The handle types stand for the interface pointers themselves.
INetworkListManager* Native(NetworkListManagerHandle manager) {
  // Each handle is the interface pointer itself, so the casts cost nothing.
  return reinterpret_cast<INetworkListManager*>(manager);
}

IEnumNetworks* Native(EnumNetworksHandle networks) {
  return reinterpret_cast<IEnumNetworks*>(networks);
}

INetwork* Native(NetworkHandle network) {
  return reinterpret_cast<INetwork*>(network);
}

}  // namespace

// S_FALSE means COM was already set up on this thread and still needs a matching CoUninitialize.
// kRpcEChangedMode means another apartment model is in use.
HResult CoInitializeEx(void* reserved, std::uint32_t coInit) {
  return ::CoInitializeEx(reserved, coInit);
}

void CoUninitialize() {
  ::CoUninitialize();
}

Bstr SysAllocString(const wchar_t* text) {
  return ::SysAllocString(text);
}

void SysFreeString(Bstr text) {
  ::SysFreeString(text);
}

// *manager is written even on failure, where it stays null, so manager must not be null.
HResult CoCreateNetworkListManager(std::uint32_t clsContext, NetworkListManagerHandle* manager) {
  INetworkListManager* created = nullptr;
  const HRESULT result =
      ::CoCreateInstance(CLSID_NetworkListManager, nullptr, clsContext, IID_INetworkListManager,
                         reinterpret_cast<void**>(&created));
  *manager = reinterpret_cast<NetworkListManagerHandle>(created);
  return result;
}

HResult INetworkListManager_GetNetworks(NetworkListManagerHandle manager, std::uint32_t flags,
                                        EnumNetworksHandle* networks) {
  IEnumNetworks* enumerator = nullptr;
  // The boundary's flags are cast straight to NLM_ENUM_NETWORK, which the kNlmEnumNetwork asserts
  // make valid.
  const HRESULT result =
      Native(manager)->GetNetworks(static_cast<NLM_ENUM_NETWORK>(flags), &enumerator);
  *networks = reinterpret_cast<EnumNetworksHandle>(enumerator);
  return result;
}

// When fewer than count networks remain, Next returns S_FALSE. Example: count 1 at the end gives
// S_FALSE with *fetched 0. COM allows a null fetched only when count is 1.
HResult IEnumNetworks_Next(EnumNetworksHandle networks, std::uint32_t count, NetworkHandle* network,
                           std::uint32_t* fetched) {
  ULONG given = 0;
  const HRESULT result = Native(networks)->Next(count, reinterpret_cast<INetwork**>(network),
                                                fetched == nullptr ? nullptr : &given);
  if (fetched != nullptr) *fetched = given;
  return result;
}

// The name is a BSTR the caller frees with SysFreeString.
HResult INetwork_GetName(NetworkHandle network, Bstr* name) {
  return Native(network)->GetName(name);
}

HResult INetwork_SetName(NetworkHandle network, Bstr name) {
  return Native(network)->SetName(name);
}

// The returned reference count is only informative.
std::uint32_t INetworkListManager_Release(NetworkListManagerHandle manager) {
  return Native(manager)->Release();
}

std::uint32_t IEnumNetworks_Release(EnumNetworksHandle networks) {
  return Native(networks)->Release();
}

std::uint32_t INetwork_Release(NetworkHandle network) {
  return Native(network)->Release();
}

}  // namespace platform
