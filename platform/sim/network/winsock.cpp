// Windows Sockets on the simulated machine. Names resolve through the
// machine's DNS client (ResolveName) over its "names" document, never through
// the host's resolver, so that no lookup leaves the machine. Sockets are the
// host's own IPv4 sockets, so that a bind meets the host's listeners: what a
// test holds on 127.0.0.1 is held for the engine too. As on Windows without
// socket options, a bind fails while any other socket is bound to the
// address and port; unlike Windows, a connection that lingers in TIME_WAIT
// on the port fails it as well.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "sim_internal.h"

namespace platform {

namespace {

// WSAStartup calls not yet matched by WSACleanup, for the whole process as
// Winsock counts them.
std::atomic<int> startups{0};

// Error numbers as Windows defines them, used as last-error values or as getaddrinfo results; 87
// is returned for a null result pointer.
constexpr int kWsaInvalidParameter = 87;
constexpr int kWsaEacces = 10013;
constexpr int kWsaEnotsock = 10038;
constexpr int kWsaEprotoNoSupport = 10043;
constexpr int kWsaEsocktNoSupport = 10044;
constexpr int kWsaEnobufs = 10055;

// Only A to Z are lowered, by adding 32, so bytes outside ASCII letters must match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<sim::Ipv4Address> Resolve(std::string_view name) {
  constexpr sim::Ipv4Address kLoopback = 0x7F000001;
  if (const std::optional<sim::Ipv4Address> literal = sim::ParseIpv4(name)) return {*literal};
  if (SameIgnoringCase(name, "localhost")) return {kLoopback};
  return sim::ResolveName(name).addresses;
}

// One result with its address, released as one piece.
struct ResultNode {
  AddrInfo info;
  SockaddrIn address;
};

// Sets the last error and returns SOCKET_ERROR, so callers can return the result as it is.
int SocketFailure(int error) {
  sim::detail::SetLastError(static_cast<std::uint32_t>(error));
  return kSocketError;
}

// Any errno not listed maps to WSAEINVAL.
int WsaErrorFromErrno(int error) {
  switch (error) {
    case EADDRINUSE:
      return kWsaEaddrInUse;
    case EADDRNOTAVAIL:
      return kWsaEaddrNotAvail;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EBADF:
    case ENOTSOCK:
      return kWsaEnotsock;
    case EFAULT:
      return kWsaEfault;
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return kWsaEnobufs;
    default:
      return kWsaEinval;
  }
}

int FailFromErrno() {
  return SocketFailure(WsaErrorFromErrno(errno));
}

// Sockets are host descriptors widened to Socket; the invalid value or anything above INT32_MAX
// gives -1, which callers treat as not a socket.
int HostDescriptor(Socket socket) {
  return socket == kInvalidSocket || socket > static_cast<Socket>(INT32_MAX)
             ? -1
             : static_cast<int>(socket);
}

}  // namespace

int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

Socket socket(int family, int type, int protocol) {
  // Calls made before WSAStartup fail as they do in Winsock, with the last error set.
  if (startups.load() == 0) {
    SocketFailure(kWsaNotInitialised);
    return kInvalidSocket;
  }
  if (family != kAfInet) {
    SocketFailure(kWsaEafNoSupport);
    return kInvalidSocket;
  }
  if (type != kSockStream) {
    SocketFailure(kWsaEsocktNoSupport);
    return kInvalidSocket;
  }
  if (protocol != 0 && protocol != kIpprotoTcp) {
    SocketFailure(kWsaEprotoNoSupport);
    return kInvalidSocket;
  }
  // Always a host TCP socket; SOCK_CLOEXEC keeps it from passing to child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    FailFromErrno();
    return kInvalidSocket;
  }
  return static_cast<Socket>(fd);
}

int bind(Socket socket, const Sockaddr* name, int nameLength) {
  const int fd = HostDescriptor(socket);
  if (fd < 0) return SocketFailure(kWsaEnotsock);
  if (name == nullptr || nameLength < static_cast<int>(sizeof(SockaddrIn))) {
    return SocketFailure(kWsaEfault);
  }
  SockaddrIn windows;
  std::memcpy(&windows, name, sizeof windows);
  if (windows.sin_family != kAfInet) return SocketFailure(kWsaEafNoSupport);
  // The Windows and host address layouts differ, so port and address, both already in network byte
  // order, are copied field by field.
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = windows.sin_port;
  host.sin_addr.s_addr = windows.sin_addr.S_addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
    return FailFromErrno();
  }
  return 0;
}

int getsockname(Socket socket, Sockaddr* name, int* nameLength) {
  const int fd = HostDescriptor(socket);
  if (fd < 0) return SocketFailure(kWsaEnotsock);
  if (name == nullptr || nameLength == nullptr ||
      *nameLength < static_cast<int>(sizeof(SockaddrIn))) {
    return SocketFailure(kWsaEfault);
  }
  sockaddr_in host{};
  socklen_t length = sizeof host;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &length) != 0) {
    return FailFromErrno();
  }
  SockaddrIn windows;
  windows.sin_port = host.sin_port;
  windows.sin_addr.S_addr = host.sin_addr.s_addr;
  std::memcpy(name, &windows, sizeof windows);
  *nameLength = static_cast<int>(sizeof windows);
  return 0;
}

int closesocket(Socket socket) {
  const int fd = HostDescriptor(socket);
  // Any failure to close is reported as not a socket.
  if (fd < 0 || ::close(fd) != 0) return SocketFailure(kWsaEnotsock);
  return 0;
}

int WSAStartup(std::uint16_t versionRequested, WsaData* data) {
  if (data == nullptr) return kWsaEfault;
  // The low byte is the major version and the high byte the minor, so 0x0202 asks for 2.2. Major 0
  // is refused, anything above 2.2 is granted 2.2, and anything lower is granted as asked.
  if ((versionRequested & 0xFF) < 1) return kWsaVerNotSupported;
  const bool newerThanOffered = (versionRequested & 0xFF) > 2 ||
                                ((versionRequested & 0xFF) == 2 && (versionRequested >> 8) > 2);
  data->wVersion = newerThanOffered ? kWinsockVersion22 : versionRequested;
  data->wHighVersion = kWinsockVersion22;
  // Every successful call needs a matching WSACleanup.
  ++startups;
  return 0;
}

int WSACleanup() {
  int current = startups.load();
  // Decrements only while the count is positive; compare_exchange_weak reloads current when it
  // fails, so concurrent calls never take it below zero. With no startup left the call returns
  // SOCKET_ERROR.
  while (current > 0 && !startups.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? 0 : kSocketError;
}

int getaddrinfo(const char* nodeName, const char* serviceName, const AddrInfo* hints,
                AddrInfo** result) {
  // getaddrinfo returns its error code directly and does not set the last error as the socket
  // calls do.
  if (result == nullptr) return kWsaInvalidParameter;
  *result = nullptr;
  if (startups.load() == 0) return kWsaNotInitialised;
  const int family = hints != nullptr ? hints->ai_family : kAfUnspec;
  if (family != kAfUnspec && family != kAfInet && family != kAfInet6) return kWsaEafNoSupport;
  // A null or empty node name fails as host not found.
  if (nodeName == nullptr || *nodeName == '\0') return kWsaHostNotFound;
  // Faults are keyed by the node name text.
  if (const auto fault = sim::InjectedFault("getaddrinfo", nodeName)) {
    return static_cast<int>(*fault);
  }
  // Only IPv4 names are part of the simulated network.
  const std::vector<sim::Ipv4Address> addresses =
      family == kAfInet6 ? std::vector<sim::Ipv4Address>{} : Resolve(nodeName);
  if (addresses.empty()) return kWsaHostNotFound;

  std::uint16_t port = 0;
  // The service text is parsed as decimal: text that is not a number gives port 0, and values
  // above 65535 are cut to 16 bits.
  if (serviceName != nullptr)
    port = static_cast<std::uint16_t>(std::strtoul(serviceName, nullptr, 10));
  // next points at the link to fill, first *result and then each node's ai_next, so nodes keep the
  // resolver's order and the last ai_next stays null from the value-initialised node.
  AddrInfo** next = result;
  for (const sim::Ipv4Address address : addresses) {
    auto* node = new ResultNode{};
    node->address.sin_port = htons(port);
    node->address.sin_addr.S_addr = htonl(address);
    node->info.ai_family = kAfInet;
    node->info.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
    node->info.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
    node->info.ai_addrlen = sizeof(SockaddrIn);
    node->info.ai_addr = reinterpret_cast<Sockaddr*>(&node->address);
    *next = &node->info;
    next = &node->info.ai_next;
  }
  return 0;
}

// Deletes each ResultNode in turn, so only lists that getaddrinfo built may be passed.
void freeaddrinfo(AddrInfo* list) {
  while (list != nullptr) {
    AddrInfo* next = list->ai_next;
    delete reinterpret_cast<ResultNode*>(list);
    list = next;
  }
}

int inet_pton(int family, const char* text, void* destination) {
  if (family == kAfInet) {
    const std::optional<sim::Ipv4Address> address = sim::ParseIpv4(text);
    if (!address) return 0;
    // Stored in network byte order.
    static_cast<InAddr*>(destination)->S_addr = htonl(*address);
    return 1;
  }
  if (family == kAfInet6) {
    const std::optional<sim::Ipv6Address> address = sim::ParseIpv6(text);
    if (!address) return 0;
    // The parsed bytes are copied as they are, already in network order.
    std::memcpy(static_cast<In6Addr*>(destination)->Byte, address->data(), address->size());
    return 1;
  }
  // Returns -1 for other families, 0 for text that does not parse and 1 on success.
  return -1;
}

const char* inet_ntop(int family, const void* address, char* destination, std::size_t size) {
  std::string text;
  if (family == kAfInet) {
    text = sim::FormatIpv4(ntohl(static_cast<const InAddr*>(address)->S_addr));
  } else if (family == kAfInet6) {
    sim::Ipv6Address bytes{};
    std::memcpy(bytes.data(), static_cast<const In6Addr*>(address)->Byte, bytes.size());
    text = sim::FormatIpv6(bytes);
  } else {
    return nullptr;
  }
  if (destination == nullptr || text.size() + 1 > size) return nullptr;
  std::memcpy(destination, text.c_str(), text.size() + 1);
  return destination;
}

}  // namespace platform
