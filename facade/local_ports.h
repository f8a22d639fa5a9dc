// Local TCP ports for proxy-only mode's cores: whether a port is free on
// 127.0.0.1, a port the system picks, and the ports this process has given
// to a core that may not have bound them yet.
#pragma once

#include <cstdint>
#include <vector>

namespace norvane {

// Whether a TCP socket can be bound to 127.0.0.1:port right now (no socket
// options); a Winsock failure counts as taken.
bool IsLocalPortFree(std::uint16_t port);

// A port that was free on 127.0.0.1 a moment ago (a bind to port 0, read
// back with getsockname); 0 when any step failed.
std::uint16_t GetFreeLocalPort();

// The ports a configuration of this process holds for its core, from its
// preparation until the core is gone. While held, a port counts as taken for
// every other preparation of the process, so that cores prepared at once
// never get the same port, whether or not the first has bound it yet.
class PortLease {
 public:
  PortLease() = default;
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  // Holds the port when no lease holds it and it is free; false otherwise.
  bool TakeIfFree(std::uint16_t port);
  // Holds a free port that no lease holds; 0 when none was found.
  std::uint16_t TakeFree();
  // Lets every held port go.
  void Release();

 private:
  std::vector<std::uint16_t> held_;
};

}  // namespace norvane
