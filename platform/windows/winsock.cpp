// Windows Sockets on Windows. The address structures and ADDRINFOA share
// Windows' layout and pass straight through.
#include "platform/winsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

namespace platform {

// Each platform constant must equal its Windows counterpart, so values pass to and from the system
// calls below with no translation, and a mismatch stops the build.
static_assert(kAfUnspec == AF_UNSPEC);
static_assert(kAfInet == AF_INET);
static_assert(kAfInet6 == AF_INET6);
static_assert(kSockStream == SOCK_STREAM);
static_assert(kSockDgram == SOCK_DGRAM);
static_assert(kInetAddrStrLen == INET_ADDRSTRLEN);
static_assert(kInet6AddrStrLen == INET6_ADDRSTRLEN);
static_assert(kIpprotoTcp == IPPROTO_TCP);
static_assert(kWsaEfault == WSAEFAULT);
static_assert(kWsaEinval == WSAEINVAL);
static_assert(kWsaEafNoSupport == WSAEAFNOSUPPORT);
static_assert(kWsaEaddrInUse == WSAEADDRINUSE);
static_assert(kWsaEaddrNotAvail == WSAEADDRNOTAVAIL);
static_assert(kInvalidSocket == INVALID_SOCKET);
static_assert(kSocketError == SOCKET_ERROR);
// The handle type is passed straight to the system calls and their results are returned as it, so
// the two must be the same size.
static_assert(sizeof(Socket) == sizeof(SOCKET));
static_assert(kWsaVerNotSupported == WSAVERNOTSUPPORTED);
static_assert(kWsaNotInitialised == WSANOTINITIALISED);
static_assert(kWsaHostNotFound == WSAHOST_NOT_FOUND);
static_assert(kWinsockVersion22 == MAKEWORD(2, 2));

// The address types and the list entry are cast to their Windows types below, so their sizes and
// the offsets of the fields read through those casts must agree.
static_assert(sizeof(InAddr) == sizeof(IN_ADDR));
static_assert(sizeof(In6Addr) == sizeof(IN6_ADDR));
static_assert(sizeof(Sockaddr) == sizeof(SOCKADDR));
static_assert(sizeof(SockaddrIn) == sizeof(SOCKADDR_IN));
static_assert(offsetof(SockaddrIn, sin_addr) == offsetof(SOCKADDR_IN, sin_addr));
static_assert(sizeof(SockaddrIn6) == sizeof(SOCKADDR_IN6));
static_assert(offsetof(SockaddrIn6, sin6_addr) == offsetof(SOCKADDR_IN6, sin6_addr));
static_assert(sizeof(AddrInfo) == sizeof(ADDRINFOA));
static_assert(offsetof(AddrInfo, ai_addrlen) == offsetof(ADDRINFOA, ai_addrlen));
static_assert(offsetof(AddrInfo, ai_addr) == offsetof(ADDRINFOA, ai_addr));
static_assert(offsetof(AddrInfo, ai_next) == offsetof(ADDRINFOA, ai_next));

// Only the two version fields are copied out, and only when the call succeeded and the caller gave
// a place for them; the result is the system's return code, zero on success.
int WSAStartup(std::uint16_t versionRequested, WsaData* data) {
  WSADATA system;
  const int result = ::WSAStartup(versionRequested, &system);
  if (result == 0 && data != nullptr) {
    data->wVersion = system.wVersion;
    data->wHighVersion = system.wHighVersion;
  }
  return result;
}

int WSACleanup() {
  return ::WSACleanup();
}

int WSAGetLastError() {
  return ::WSAGetLastError();
}

Socket socket(int family, int type, int protocol) {
  return ::socket(family, type, protocol);
}

// The cast relies on the layout checks above; the length is passed as given, so the caller sizes
// it for the address family.
int bind(Socket socket, const Sockaddr* name, int nameLength) {
  return ::bind(socket, reinterpret_cast<const SOCKADDR*>(name), nameLength);
}

int getsockname(Socket socket, Sockaddr* name, int* nameLength) {
  return ::getsockname(socket, reinterpret_cast<SOCKADDR*>(name), nameLength);
}

int closesocket(Socket socket) {
  return ::closesocket(socket);
}

// The list written to result comes from the system and must be released through freeaddrinfo
// below, which hands it back to the system's own release.
int getaddrinfo(const char* nodeName, const char* serviceName, const AddrInfo* hints,
                AddrInfo** result) {
  return ::getaddrinfo(nodeName, serviceName, reinterpret_cast<const ADDRINFOA*>(hints),
                       reinterpret_cast<ADDRINFOA**>(result));
}

void freeaddrinfo(AddrInfo* list) {
  ::freeaddrinfo(reinterpret_cast<ADDRINFOA*>(list));
}

int inet_pton(int family, const char* text, void* destination) {
  return ::inet_pton(family, text, destination);
}

// The buffer size is passed through, so the caller sizes it with kInetAddrStrLen or
// kInet6AddrStrLen for the family.
const char* inet_ntop(int family, const void* address, char* destination, std::size_t size) {
  return ::inet_ntop(family, address, destination, size);
}

}  // namespace platform
