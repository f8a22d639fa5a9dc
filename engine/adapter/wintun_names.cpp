#include "engine/adapter/wintun_names.h"

#include <climits>
#include <cwchar>
#include <optional>
#include <vector>

#include "engine/config/text_scan.h"
#include "engine/network/ip_tables.h"
#include "engine/tunnel_values.h"
#include "platform/iphlpapi.h"
#include "platform/winsock.h"

namespace norvane {

namespace {

constexpr std::size_t kAdapterNameLength = sizeof(kTunAdapterName) - 1;

bool IsAsciiDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The next code point of a UTF-16 text (Windows) or UTF-32 text (Linux).
// What Windows' conversion cannot carry (a lone surrogate, a value beyond
// Unicode) becomes U+FFFD, as WideCharToMultiByte turns it.
char32_t NextCodePoint(const wchar_t*& text) {
  const char32_t unit = static_cast<char32_t>(*text++);
  if (IsHighSurrogate(unit) && sizeof(wchar_t) == 2 && IsLowSurrogate(*text)) {
    const char32_t low = static_cast<char32_t>(*text++);
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit) || unit > 0x10FFFF) {
    return kReplacementCharacter;
  }
  return unit;
}

void AppendUtf8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

constexpr std::uint32_t kAdapterListFlags = platform::kGaaFlagIncludeAllInterfaces |
                                            platform::kGaaFlagSkipDnsServer |
                                            platform::kGaaFlagSkipMulticast;

// The number of a "Norvane N" name; none when it does not fit an int.
std::optional<int> AdapterNumber(const wchar_t* name) {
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
  if (*rest != L' ' || !IsAsciiDigit(rest[1])) return false;
  for (++rest; *rest != L'\0'; ++rest) {
    if (!IsAsciiDigit(*rest)) return false;
  }
  return true;
}

std::string WideToUtf8(const wchar_t* text) {
  std::string utf8;
  if (text == nullptr) return utf8;
  while (*text != L'\0') AppendUtf8(NextCodePoint(text), utf8);
  return utf8;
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
