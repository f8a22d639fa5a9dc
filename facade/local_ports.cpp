#include "facade/local_ports.h"

#include <mutex>
#include <set>

#include "platform/winsock.h"

namespace norvane {

namespace {

// The number of system-chosen ports TakeFree tries before returning 0.
constexpr int kFreePortAttempts = 16;

// One WSAStartup and WSACleanup around a socket's life.
class WinsockSession {
 public:
  WinsockSession() {
    platform::WsaData data;
    started_ = platform::WSAStartup(platform::kWinsockVersion22, &data) == 0;
  }
  ~WinsockSession() {
    if (started_) platform::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class LoopbackSocket {
 public:
  LoopbackSocket()
      : socket_(platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp)) {
  }

  bool Bind(std::uint16_t port) {
    if (!socket_.Holds()) return false;
    platform::SockaddrIn address;
    address.sin_port = platform::PortInNetworkOrder(port);
    if (platform::inet_pton(platform::kAfInet, "127.0.0.1", &address.sin_addr) != 1) return false;
    return platform::bind(socket_.Get(), reinterpret_cast<const platform::Sockaddr*>(&address),
                          sizeof address) == 0;
  }
  std::uint16_t BoundPort() {
    platform::SockaddrIn address;
    int length = sizeof address;
    if (platform::getsockname(socket_.Get(), reinterpret_cast<platform::Sockaddr*>(&address),
                              &length) != 0) {
      return 0;
    }
    return platform::PortFromNetworkOrder(address.sin_port);
  }

 private:
  platform::UniqueSocket socket_;
};

std::mutex& HeldMutex() {
  // Never destroyed, so it stays valid for leases released during static destruction.
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::multiset<std::uint16_t>& HeldPorts() {
  static auto& held = *new std::multiset<std::uint16_t>;
  return held;
}

}  // namespace

bool IsLocalPortFree(std::uint16_t port) {
  const WinsockSession winsock;
  if (!winsock.started()) return false;
  LoopbackSocket socket;
  return socket.Bind(port);
}

std::uint16_t GetFreeLocalPort() {
  const WinsockSession winsock;
  if (!winsock.started()) return 0;
  LoopbackSocket socket;
  // Binding port 0 lets the system choose a port, which is then read back; any failure gives 0.
  return socket.Bind(0) ? socket.BoundPort() : 0;
}

PortLease::~PortLease() {
  Release();
}

bool PortLease::TakeIfFree(std::uint16_t port) {
  {
    const std::lock_guard<std::mutex> lock(HeldMutex());
    // The bind probe runs unlocked, so the held check is repeated under the lock afterwards:
    // another thread may have taken the port meanwhile.
    if (HeldPorts().contains(port)) return false;
  }
  if (!IsLocalPortFree(port)) return false;
  const std::lock_guard<std::mutex> lock(HeldMutex());
  if (HeldPorts().contains(port)) return false;
  HeldPorts().insert(port);
  held_.push_back(port);
  return true;
}

std::uint16_t PortLease::TakeFree() {
  for (int attempt = 0; attempt < kFreePortAttempts; ++attempt) {
    const std::uint16_t port = GetFreeLocalPort();
    if (port == 0) return 0;
    const std::lock_guard<std::mutex> lock(HeldMutex());
    if (HeldPorts().contains(port)) continue;
    HeldPorts().insert(port);
    held_.push_back(port);
    return port;
  }
  return 0;
}

void PortLease::Release() {
  const std::lock_guard<std::mutex> lock(HeldMutex());
  // Erases one occurrence per port this lease took.
  for (const std::uint16_t port : held_) HeldPorts().erase(HeldPorts().find(port));
  held_.clear();
}

}  // namespace norvane
