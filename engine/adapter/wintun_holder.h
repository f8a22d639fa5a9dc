// The persistent Wintun adapter "Norvane": one holder per process loads
// wintun.dll at run time, opens the adapter or creates it with its fixed
// GUID, and keeps the handle until the process ends, so that the adapter
// exists before tun2socks opens it by name and outlives every session.
#pragma once

#include <mutex>
#include <string>

#include "platform/module.h"
#include "platform/wintun.h"

namespace norvane {

class WintunHolder {
 public:
  // The process-wide holder; its destructor runs at process exit.
  static WintunHolder& Instance();

  ~WintunHolder();
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  // True when the holder holds an adapter handle on return. A held handle
  // is not checked again.
  bool EnsureAdapter();

  // Closes the adapter handle and unloads wintun.dll now rather than at
  // process exit, for a host that unloads the engine with its library.
  void Release();

  // Removes leftover tunnel devices (numbered "Norvane N" adapters, a
  // "Norvane" Wintun device without the fixed GUID, Wintun devices named
  // after tun2socks) and returns how many went. Runs before EnsureAdapter.
  int PurgeOrphanAdapters();

  // Names the network profiles of the tunnel adapter "Norvane Network",
  // through the network list manager and in the registry.
  void RenameNetworkProfiles();

 private:
  friend struct WintunHolderTestPeer;

  WintunHolder() = default;

  // Makes sure wintun.dll is loaded with the three entry points resolved.
  bool Load();
  void Unload();

  std::mutex mutex_;
  platform::WintunAdapterHandle adapter_ = nullptr;
  platform::UniqueModule module_;
  platform::WintunCreateAdapterFunc* createAdapter_ = nullptr;
  platform::WintunOpenAdapterFunc* openAdapter_ = nullptr;
  platform::WintunCloseAdapterFunc* closeAdapter_ = nullptr;
};

// The first usable candidate path of wintun.dll, or empty: "xray\wintun.dll"
// and "wintun.dll" in the current directory, "xray\wintun.dll" in its parent,
// then "xray\wintun.dll", "wintun.dll" and
// "data\flutter_assets\xray\wintun.dll" in the executable's directory.
std::wstring FindWintunDll();

}  // namespace norvane
