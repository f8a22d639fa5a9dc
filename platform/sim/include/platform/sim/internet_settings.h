// The system proxy of each account of the simulated machine, as the
// "internet" document: WinINet's per-connection options of the LAN settings,
// which InternetQueryOptionW and InternetSetOptionW read and write for the
// account of the calling process (platform/sim/identity.h). A fresh account
// has Windows' default: direct connections with automatic detection on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sim/identity.h"

namespace platform::sim {

struct ProxySettings {
  // INTERNET_PER_CONN_FLAGS: PROXY_TYPE_DIRECT and PROXY_TYPE_AUTO_DETECT.
  std::uint32_t flags = 0x9;
  std::wstring proxyServer;
  std::wstring proxyBypass;
  std::wstring autoconfigUrl;
  std::uint32_t autodiscoveryFlags = 0;
  // Writes of the options so far, and the write that the last
  // settings-changed and refresh notifications followed: a program that
  // follows the system proxy has read the options once both equal changes.
  std::uint64_t changes = 0;
  std::uint64_t announced = 0;
  std::uint64_t refreshed = 0;
  bool operator==(const ProxySettings&) const = default;
};

struct InternetSettings {
  static constexpr char kName[] = "internet";
  static constexpr int kVersion = 1;
  ProxySettings desktopUser;
  ProxySettings system;

  // One line per account:
  //   account name=user flags=3 server=socks=localhost:10807 bypass=...
  //     autoconfig= autodiscovery=0 changes=1 announced=1 refreshed=1
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);

  ProxySettings& For(Account account);
  const ProxySettings& For(Account account) const;
  bool operator==(const InternetSettings&) const = default;
};

// "user" for the desktop user (elevated or not) and "system", and back.
std::string AccountName(Account account);
bool ParseAccountName(std::string_view text, Account* account);

}  // namespace platform::sim
