// The one entry point through which the rest of the system uses the engine:
// one per process, owning the proxy-only engine and the VPN engine for the
// process's whole life, running at most one of the two modes at a time and
// relaying the end of a VPN session to the host's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/vpn_service.h"
#include "facade/proxy_service.h"

namespace norvane {

class VpnFacade {
 public:
  // The process's facade; the first call builds both engines, and the
  // facade is torn down at process exit.
  static VpnFacade& Instance();

  VpnFacade(const VpnFacade&) = delete;
  VpnFacade& operator=(const VpnFacade&) = delete;

  // Stops the running mode, checks the text and starts the chosen mode. True
  // means the session was accepted: in VPN mode, not that the tunnel is up;
  // in proxy-only mode, that its xray runs behind the system proxy (an xray
  // that ends later ends the session). A failure's message goes to standard
  // error and, when error is not null, to *error.
  bool Start(const std::string& config, bool proxyOnly, std::string* error);
  // Stops the mode of the last start, also when nothing runs.
  void Stop();

  // The queries answer for the mode of the last start (the VPN engine before
  // any start).
  void GetTrafficStats(std::uint64_t* up, std::uint64_t* down);
  bool IsTunnelReady();
  bool IsAdapterPresent();
  std::string GetCoreVersion();
  int GetServerDelay(const std::string& config, const std::string& url);
  int GetConnectedServerDelay(const std::string& url);

  // The exit-time teardown, run now: stops the mode of the last start, lets
  // the callback go and deletes both engines, so that nothing is left for
  // the end of the process. For a host that unloads the engine with its
  // library; the facade answers as stopped afterwards.
  void Shutdown();

  // Set before the first start; replaced only while no VPN session can end.
  void SetExitCallback(ExitCallback callback);
  // The relay registered on the VPN engine: runs on its connect worker, so it
  // takes no lock, and the callback it runs must not start or stop.
  void OnVpnServiceExit();
  bool IsRunning() const;
  // The service's teardown at its stop, under the facade's lock: clears the
  // running flag and runs the VPN engine's service teardown, whatever mode
  // ran last, also when nothing ran.
  void ShutdownForService();

 private:
  VpnFacade();
  // At process exit: stops the mode of the last start, lets the callback go,
  // then deletes the VPN engine and the proxy engine, each stopping again.
  ~VpnFacade();

  // Stops the engine of the last start's mode; facade_mutex_ held.
  void StopLastMode();
  bool Fail(const std::string& message, std::string* error);

  std::atomic<bool> running_{false};
  std::atomic<bool> proxy_only_{false};
  std::unique_ptr<ProxyService> proxy_service_;
  std::unique_ptr<VpnService> vpn_service_;
  ExitCallback exit_callback_;
  std::mutex facade_mutex_;
};

}  // namespace norvane
