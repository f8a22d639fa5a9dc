// Windows Sockets: start-up, name resolution, address text conversion and
// TCP sockets that are bound but never connected (to learn whether a local
// port is free, or which one the system picks).
//
// The structures keep Windows' field names and layout (SOCKADDR, SOCKADDR_IN,
// SOCKADDR_IN6, ADDRINFOA), so addresses read from IP Helper tables and from
// name lookups are compared the way Windows code compares them. Constants
// carry Windows' values (AF_INET6 is 23, not the Linux value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/handle.h"

namespace platform {

// Address families.
inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

// Socket types.
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;

// Buffer sizes for inet_ntop's text, terminator included.
inline constexpr std::size_t kInetAddrStrLen = 22;
inline constexpr std::size_t kInet6AddrStrLen = 65;

// Protocols.
inline constexpr int kIpprotoTcp = 6;

// Winsock errors (WSAGetLastError values, also getaddrinfo's results).
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEafNoSupport = 10047;
inline constexpr int kWsaEaddrInUse = 10048;
inline constexpr int kWsaEaddrNotAvail = 10049;
inline constexpr int kWsaVerNotSupported = 10092;
inline constexpr int kWsaNotInitialised = 10093;
inline constexpr int kWsaHostNotFound = 11001;

// MAKEWORD(2, 2).
inline constexpr std::uint16_t kWinsockVersion22 = 0x0202;

// IN_ADDR, read as its 32-bit network-order value. The members carry the
// names Windows' s_addr and s6_addr macros stand for (S_un.S_addr, u.Byte),
// since those macros would rewrite any member of that name.
struct InAddr {
  std::uint32_t S_addr = 0;
};

// IN6_ADDR.
struct In6Addr {
  std::uint8_t Byte[16] = {};
};

struct Sockaddr {
  std::uint16_t sa_family = 0;
  char sa_data[14] = {};
};

// A port in network byte order and back, as htons and ntohs give it.
inline std::uint16_t PortInNetworkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                  static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t ordered = 0;
  std::memcpy(&ordered, bytes, sizeof ordered);
  return ordered;
}
inline std::uint16_t PortFromNetworkOrder(std::uint16_t ordered) {
  unsigned char bytes[2];
  std::memcpy(bytes, &ordered, sizeof ordered);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

struct SockaddrIn {
  std::uint16_t sin_family = kAfInet;
  // Network byte order.
  std::uint16_t sin_port = 0;
  InAddr sin_addr;
  char sin_zero[8] = {};
};

struct SockaddrIn6 {
  std::uint16_t sin6_family = kAfInet6;
  std::uint16_t sin6_port = 0;
  std::uint32_t sin6_flowinfo = 0;
  In6Addr sin6_addr;
  std::uint32_t sin6_scope_id = 0;
};

// SOCKADDR_INET: one of the two, told apart by si_family.
union SockaddrInet {
  SockaddrIn Ipv4;
  SockaddrIn6 Ipv6;
  std::uint16_t si_family;
  SockaddrInet() : Ipv6() {}
};

// ADDRINFOA.
struct AddrInfo {
  int ai_flags = 0;
  int ai_family = 0;
  int ai_socktype = 0;
  int ai_protocol = 0;
  std::size_t ai_addrlen = 0;
  char* ai_canonname = nullptr;
  Sockaddr* ai_addr = nullptr;
  AddrInfo* ai_next = nullptr;
};

// The part of WSADATA the engine reads.
struct WsaData {
  std::uint16_t wVersion = 0;
  std::uint16_t wHighVersion = 0;
};

// Returns 0 or a Winsock error; every successful call needs its WSACleanup.
int WSAStartup(std::uint16_t versionRequested, WsaData* data);
int WSACleanup();

// SOCKET, and what the socket calls return on failure (with the error for
// WSAGetLastError).
using Socket = std::uintptr_t;
inline constexpr Socket kInvalidSocket = ~Socket{0};
inline constexpr int kSocketError = -1;

// The calling thread's last Winsock error.
int WSAGetLastError();

// A socket of the family, type and protocol; kInvalidSocket with
// kWsaNotInitialised before WSAStartup.
Socket socket(int family, int type, int protocol);
// 0, or kSocketError: kWsaEaddrInUse when another socket holds the address
// and port, kWsaEaddrNotAvail for an address that is not the machine's.
// Port 0 lets the system choose one.
int bind(Socket socket, const Sockaddr* name, int nameLength);
// The address the socket is bound to; *nameLength is the buffer's size on
// entry and the address's on return.
int getsockname(Socket socket, Sockaddr* name, int* nameLength);
int closesocket(Socket socket);

struct SocketFamily {
  using Value = Socket;
  static Value Empty() { return kInvalidSocket; }
  static bool Holds(Value socket) { return socket != kInvalidSocket; }
  static void Close(Value socket) { closesocket(socket); }
};
using UniqueSocket = Owned<SocketFamily>;

// Returns 0 with a list to release with freeaddrinfo, or a Winsock error
// (kWsaNotInitialised before WSAStartup, kWsaHostNotFound for an unknown
// name).
int getaddrinfo(const char* nodeName, const char* serviceName, const AddrInfo* hints,
                AddrInfo** result);
void freeaddrinfo(AddrInfo* list);

// 1 when text is an address of the family (written to destination: InAddr
// or In6Addr), 0 when it is not, -1 for an unsupported family.
int inet_pton(int family, const char* text, void* destination);
// The address as text in destination, or null when it does not fit.
const char* inet_ntop(int family, const void* address, char* destination, std::size_t size);

}  // namespace platform
