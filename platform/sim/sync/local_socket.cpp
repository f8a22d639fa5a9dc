/*
 * Opens Unix stream sockets, listening or connecting, at abstract-namespace addresses made from
 * the machine's root, its id and a name. The machine part is a std::hash of "<root>:<id>" written
 * in decimal, so "lock" becomes "norvane-sim:<hash>:lock". Both functions close the socket on
 * failure and keep the errno of the call that failed.
 */
#include "local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "platform/sim/machine.h"
#include "sim_internal.h"

namespace platform::sim::detail {

namespace {

// The machine is its root and its id: the sockets that the processes of a
// deleted machine still hold stay theirs when a machine is made again at
// the same root.
sockaddr_un Address(std::string_view name, socklen_t* length) {
  const std::size_t machine = std::hash<std::string>{}(SimRoot().string() + ":" + MachineId());
  const std::string full = "norvane-sim:" + std::to_string(machine) + ":" + std::string(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name is cut to fit sun_path after its leading byte.
  const std::size_t size = std::min(full.size(), sizeof address.sun_path - 1);
  // sun_path[0] stays zero from the value-initialised struct, which puts the address in Linux's
  // abstract namespace.
  std::memcpy(address.sun_path + 1, full.data(), size);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

}  // namespace

int ListenAtMachineName(std::string_view name, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un address = Address(name, &length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    // errno is saved because close may change it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ConnectToMachineName(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un address = Address(name, &length);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace platform::sim::detail
