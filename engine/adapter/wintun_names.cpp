#include "engine/adapter/wintun_names.h"

#include <charconv>
#include <climits>
#include <cwchar>
#include <optional>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/winsock.h"

namespace {

constexpr wchar_t kAdapterName[] = L"Norvane";
constexpr std::size_t kAdapterNameLength = sizeof(kAdapterName) / sizeof(wchar_t) - 1;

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

// The adapter list in a buffer aligned for its pointers; empty when it
// cannot be read.
std::vector<std::uint64_t> ReadAdapterList() {
  std::vector<std::uint64_t> buffer;
  platform::ReadAdaptersAddresses(platform::kAfUnspec, kAdapterListFlags, &buffer);
  return buffer;
}

// The number of a "Norvane N" name; none when it does not fit an int.
std::optional<int> AdapterNumber(const std::string& name) {
  const char* digits = name.data() + kAdapterNameLength + 1;
  int number = 0;
  const auto [end, error] = std::from_chars(digits, name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

}  // namespace

bool IsNorvaneAdapterName(const wchar_t* name) {
  if (name == nullptr || std::wcsncmp(name, kAdapterName, kAdapterNameLength) != 0) return false;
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

std::string FindNorvaneAdapterName() {
  const std::vector<std::uint64_t> list = ReadAdapterList();
  if (list.empty()) return {};
  std::string exact;
  std::string lowest;
  int lowestNumber = INT_MAX;
  for (auto* adapter = reinterpret_cast<const platform::IpAdapterAddresses*>(list.data());
       adapter != nullptr; adapter = adapter->Next) {
    if (!IsNorvaneAdapterName(adapter->FriendlyName)) continue;
    const std::string name = WideToUtf8(adapter->FriendlyName);
    if (name == "Norvane") {
      exact = name;
      continue;
    }
    const std::optional<int> number = AdapterNumber(name);
    if (number && *number < lowestNumber) {
      lowestNumber = *number;
      lowest = name;
    }
  }
  return !exact.empty() ? exact : lowest;
}
