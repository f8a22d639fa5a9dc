/*
 * Routes the host's calls to one of two services: ProxyService for proxy-only mode and VpnService
 * for VPN mode, chosen by proxy_only_ as the last Start left it. running_ says whether a session
 * is up; Start, Stop, Shutdown and ShutdownForService hold facade_mutex_ while they change it.
 * Both services' end notifications clear running_, and only the VPN service's exit goes on to the
 * host's exit_callback_.
 */
#include "facade/vpn_facade.h"

#include <iostream>

#include "engine/config/json_text.h"

namespace norvane {

VpnFacade& VpnFacade::Instance() {
  // A function-local static is built on the first call; its destructor runs Shutdown when the
  // program exits.
  static VpnFacade facade;
  return facade;
}

VpnFacade::VpnFacade()
    : proxy_service_(std::make_unique<ProxyService>()),
      vpn_service_(std::make_unique<VpnService>()) {
  vpn_service_->SetExitCallback([this] { OnVpnServiceExit(); });
  // A proxy-only session whose xray has ended is over for the host too.
  proxy_service_->SetEndCallback([this] { running_ = false; });
}

VpnFacade::~VpnFacade() {
  Shutdown();
}

void VpnFacade::Shutdown() {
  {
    const std::lock_guard<std::mutex> lock(facade_mutex_);
    running_ = false;
    StopLastMode();
  }
  // From here on the services are null, so the queries give their defaults: 0, -1, "Unknown" or
  // false.
  exit_callback_ = nullptr;
  vpn_service_.reset();
  proxy_service_.reset();
}

// Callers return this value directly, so one line both reports and fails.
bool VpnFacade::Fail(const std::string& message, std::string* error) {
  std::cerr << message << std::endl;
  if (error != nullptr) *error = message;
  return false;
}

// Only the service of the last mode started is stopped; callers hold facade_mutex_.
void VpnFacade::StopLastMode() {
  if (proxy_only_) {
    if (proxy_service_) proxy_service_->Stop();
  } else if (vpn_service_) {
    vpn_service_->Stop();
  }
}

bool VpnFacade::Start(const std::string& config, bool proxyOnly, std::string* error) {
  const std::lock_guard<std::mutex> lock(facade_mutex_);
  // The earlier session is stopped only if it was running; running_ stays false until the new
  // start works.
  if (running_.exchange(false)) StopLastMode();
  // This check comes before proxy_only_ changes, so a refused configuration leaves the queries
  // routed to the earlier mode.
  if (!json_text::StartsLikeJson(config)) {
    return Fail("Invalid VPN configuration. The server config could not be parsed.", error);
  }
  proxy_only_ = proxyOnly;
  if (proxyOnly) {
    if (!proxy_service_) return Fail("Proxy service is unavailable.", error);
    std::string proxyError;
    if (!proxy_service_->Start(config, &proxyError)) {
      // ProxyService leaves proxyError empty when it has no message of its own, and the general
      // hint is used then.
      return Fail(proxyError.empty() ? "Could not start proxy mode. Ensure xray.exe is in the xray "
                                       "folder next to norvane.exe."
                                     : proxyError,
                  error);
    }
    running_ = true;
    return true;
  }
  std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
  if (!vpn_service_) return Fail("VPN service is unavailable.", error);
  // An empty message means the VPN service started.
  if (const std::string message = vpn_service_->Start(config); !message.empty()) {
    return Fail(message, error);
  }
  running_ = true;
  return true;
}

void VpnFacade::Stop() {
  const std::lock_guard<std::mutex> lock(facade_mutex_);
  running_ = false;
  StopLastMode();
}

void VpnFacade::GetTrafficStats(std::uint64_t* up, std::uint64_t* down) {
  // The outputs are zeroed first, so they read 0 when the chosen service is gone.
  if (up != nullptr) *up = 0;
  if (down != nullptr) *down = 0;
  if (proxy_only_) {
    if (proxy_service_) proxy_service_->GetTrafficStats(up, down);
  } else if (vpn_service_) {
    vpn_service_->GetTrafficStats(up, down);
  }
}

bool VpnFacade::IsTunnelReady() {
  // In proxy-only mode an ended session is not ready, even while the service still reports ready.
  if (proxy_only_) return running_ && proxy_service_ && proxy_service_->IsReady();
  return vpn_service_ && vpn_service_->IsTunnelReady();
}

bool VpnFacade::IsAdapterPresent() {
  // Asks the VpnService class, and only outside proxy-only mode and while the service exists.
  return !proxy_only_ && vpn_service_ && VpnService::IsAdapterPresent();
}

std::string VpnFacade::GetCoreVersion() {
  return proxy_service_ ? proxy_service_->GetCoreVersion() : "Unknown";
}

int VpnFacade::GetServerDelay(const std::string& config, const std::string& url) {
  // Always measured through a temporary xray of the proxy service, whatever the current mode.
  return proxy_service_ ? proxy_service_->GetServerDelay(config, url) : -1;
}

int VpnFacade::GetConnectedServerDelay(const std::string& url) {
  if (proxy_only_) return proxy_service_ ? proxy_service_->GetConnectedServerDelay(url) : -1;
  return vpn_service_ ? vpn_service_->GetConnectedServerDelay(url) : -1;
}

void VpnFacade::SetExitCallback(ExitCallback callback) {
  exit_callback_ = std::move(callback);
}

void VpnFacade::OnVpnServiceExit() {
  running_.exchange(false);
  if (exit_callback_) exit_callback_();
}

bool VpnFacade::IsRunning() const {
  return running_;
}

void VpnFacade::ShutdownForService() {
  const std::lock_guard<std::mutex> lock(facade_mutex_);
  running_.exchange(false);
  // Only the VPN service is told; a proxy-only session is not stopped here.
  if (vpn_service_) vpn_service_->ShutdownForService();
}

}  // namespace norvane
