/*
 * Prints and sets the simulated system proxy settings of each account. "proxy" reads a copy of the
 * stored settings for the desktop user, or for a named account, and formats its flag bits and
 * strings. "proxy-set" builds a complete new settings record from a kind word. It then replaces
 * the stored record inside a transaction and bumps its change counter.
 */
#include <iostream>
#include <string>

#include "command.h"
#include "messages.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace {

namespace sim = platform::sim;

// Bits of the settings' flags field; both FlagNames and ProxySet use them.
constexpr std::uint32_t kDirect = 0x1;
constexpr std::uint32_t kProxy = 0x2;
constexpr std::uint32_t kAutoProxyUrl = 0x4;
constexpr std::uint32_t kAutoDetect = 0x8;

// Lists the set bits in a fixed order, then the raw value: 3 gives "direct, proxy (3)" and 0 gives
// "none (0)". Bits outside these four show up only in the number.
std::string FlagNames(std::uint32_t flags) {
  std::string names;
  for (const auto& [bit, name] :
       {std::pair{kDirect, "direct"}, std::pair{kProxy, "proxy"},
        std::pair{kAutoProxyUrl, "auto-config URL"}, std::pair{kAutoDetect, "auto-detect"}}) {
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return (names.empty() ? "none" : names) + " (" + std::to_string(flags) + ")";
}

std::string TextOrNone(const std::wstring& text) {
  return text.empty() ? "(none)" : sim::Utf8FromWide(text);
}

int Proxy(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Usage("proxy takes at most an account (user or system)");
  sim::Account account = sim::Account::kDesktopUser;
  if (!arguments.empty() && !sim::ParseAccountName(arguments[0], &account)) {
    return Usage("unknown account " + arguments[0] + " (user or system)");
  }
  const sim::ProxySettings settings = sim::Read<sim::InternetSettings>().For(account);
  // Programs count as told only when both the announce and the refresh counters have caught up
  // with the change counter.
  const bool told =
      settings.announced == settings.changes && settings.refreshed == settings.changes;
  std::cout << "Account:          " << sim::AccountName(account) << "\n"
            << "Flags:            " << FlagNames(settings.flags) << "\n"
            << "Proxy server:     " << TextOrNone(settings.proxyServer) << "\n"
            << "Bypass list:      " << TextOrNone(settings.proxyBypass) << "\n"
            << "Auto-config URL:  " << TextOrNone(settings.autoconfigUrl) << "\n"
            << "Changes:          " << settings.changes
            << (told ? ", programs told of the last" : ", programs not told of the last") << "\n";
  return 0;
}

// What the user's Internet Options would set: the account's options, with
// every program told.
int ProxySet(const std::vector<std::string>& arguments) {
  sim::Account account = sim::Account::kDesktopUser;
  // Unlike proxy, proxy-set requires the account to be named.
  if (arguments.size() < 2 || !sim::ParseAccountName(arguments[0], &account)) {
    return Usage("proxy-set needs an account (user or system) and a kind");
  }
  const std::string& kind = arguments[1];
  // Starts from a default record, so fields the kind does not set, such as the proxy server for
  // "direct", are cleared when it replaces the stored one.
  sim::ProxySettings wanted;
  if (kind == "direct" && arguments.size() == 2) {
    wanted.flags = kDirect;
  } else if (kind == "auto-detect" && arguments.size() == 2) {
    // Every kind keeps the direct bit alongside its own bit.
    wanted.flags = kDirect | kAutoDetect;
  } else if (kind == "pac" && arguments.size() == 3) {
    wanted.flags = kDirect | kAutoProxyUrl;
    wanted.autoconfigUrl = sim::WideFromUtf8(arguments[2]);
  } else if (kind == "manual" && (arguments.size() == 3 || arguments.size() == 4)) {
    wanted.flags = kDirect | kProxy;
    wanted.proxyServer = sim::WideFromUtf8(arguments[2]);
    if (arguments.size() == 4) wanted.proxyBypass = sim::WideFromUtf8(arguments[3]);
  } else {
    return Usage("proxy-set kinds: direct, auto-detect, pac URL, manual SERVER [BYPASS]");
  }
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    sim::ProxySettings& settings = transaction.Get<sim::InternetSettings>().For(account);
    // The counters are taken from the stored record inside the transaction. Setting announced and
    // refreshed to the new count makes Proxy report that programs were told.
    wanted.changes = settings.changes + 1;
    wanted.announced = wanted.changes;
    wanted.refreshed = wanted.changes;
    settings = wanted;
    return sim::kTransactionSucceeded;
  });
  return result == sim::kTransactionSucceeded ? 0 : Failure("cannot store the proxy settings");
}

}  // namespace

std::vector<Command> ProxyCommands() {
  return {
      {"proxy", "[user|system]",
       "print an account's system proxy (WinINet's LAN settings): flags, proxy server, bypass "
       "list, auto-config URL, and whether programs were told of the last change",
       Proxy},
      {"proxy-set", "user|system direct|auto-detect|pac URL|manual SERVER [BYPASS]",
       "set an account's system proxy as its Internet Options would, every program told", ProxySet},
  };
}
