/*
 * Finds the tunnel adapter among the machine's IP adapters by friendly name. IsNorvaneAdapterName
 * accepts the bare name or the name followed by a number suffix. PickTunnelAdapter walks the
 * adapter list, preferring the bare name and otherwise taking the smallest number.
 * FindNorvaneAdapterName reads the live list and converts the chosen name to UTF-8.
 */
#include "engine/adapter/wintun_names.h"

#include <climits>
#include <cwchar>
#include <optional>
#include <vector>

#include "engine/config/text_scan.h"
#include "engine/network/ip_tables.h"
#include "engine/tunnel_values.h"
#include "engine/unicode_text.h"
#include "platform/iphlpapi.h"
#include "platform/winsock.h"

namespace norvane {

namespace {

// sizeof counts the narrow name's terminating null, hence the minus one; the same count bounds the
// prefix comparison on the wide name.
constexpr std::size_t kAdapterNameLength = sizeof(kTunAdapterName) - 1;

bool IsAsciiDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

// Lists both address families and every interface; DNS server and multicast entries are skipped
// because only the names are read.
constexpr std::uint32_t kAdapterListFlags = platform::kGaaFlagIncludeAllInterfaces |
                                            platform::kGaaFlagSkipDnsServer |
                                            platform::kGaaFlagSkipMulticast;

// The number of a "Norvane N" name; none when it does not fit an int.
std::optional<int> AdapterNumber(const wchar_t* name) {
  // Only called on names that passed IsNorvaneAdapterName and are not the bare name, so the text
  // past the name and its space is all digits. A suffix such as 99999999999 overflows int and gets
  // no number.
  const std::string utf8 = WideToUtf8(name);
  return text_scan::WholeNumber<int>(std::string_view(utf8).substr(kAdapterNameLength + 1));
}

}  // namespace

bool IsNorvaneAdapterName(const wchar_t* name) {
  if (name == nullptr || std::wcsncmp(name, kTunAdapterNameWide.data(), kAdapterNameLength) != 0) {
    return false;
  }
  const wchar_t* rest = name + kAdapterNameLength;
  if (*rest == L'\0') return true;
  // After the name there must be a space and then at least one digit, so a bare trailing space, or
  // a letter right after the name, fails.
  if (*rest != L' ' || !IsAsciiDigit(rest[1])) return false;
  for (++rest; *rest != L'\0'; ++rest) {
    if (!IsAsciiDigit(*rest)) return false;
  }
  return true;
}

const platform::IpAdapterAddresses* PickTunnelAdapter(const platform::IpAdapterAddresses* first) {
  const platform::IpAdapterAddresses* exact = nullptr;
  const platform::IpAdapterAddresses* lowest = nullptr;
  int lowestNumber = INT_MAX;
  for (auto* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    if (!IsNorvaneAdapterName(adapter->FriendlyName)) continue;
    if (std::wcscmp(adapter->FriendlyName, kTunAdapterNameWide.data()) == 0) {
      exact = adapter;
      continue;
    }
    const std::optional<int> number = AdapterNumber(adapter->FriendlyName);
    // Strict less-than keeps the earlier adapter on a tie; an adapter whose number does not fit an
    // int is never picked.
    if (number && *number < lowestNumber) {
      lowestNumber = *number;
      lowest = adapter;
    }
  }
  return exact != nullptr ? exact : lowest;
}

std::string FindNorvaneAdapterName() {
  const AdapterList list = AdapterList::Read(platform::kAfUnspec, kAdapterListFlags);
  const platform::IpAdapterAddresses* tunnel = PickTunnelAdapter(list.First());
  return tunnel != nullptr ? WideToUtf8(tunnel->FriendlyName) : std::string();
}

}  // namespace norvane
