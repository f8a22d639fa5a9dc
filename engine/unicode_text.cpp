/*
 * Converts between UTF-8 and wide text. WideToUtf8 walks the wide text one code point at a time
 * with NextWideCodePoint, then AppendUtf8 encodes each code point. NextWideCodePoint pairs UTF-16
 * surrogates only where wchar_t is two bytes, and turns lone surrogates and values past U+10FFFF
 * into U+FFFD. NextUtf8CodePoint decodes one UTF-8 sequence strictly, and Utf8ToWide leaves the
 * reverse direction to MultiByteToWideChar.
 */
#include "engine/unicode_text.h"

#include "platform/text.h"

namespace norvane {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

char32_t NextWideCodePoint(std::wstring_view text, std::size_t* at) {
  const char32_t unit = static_cast<char32_t>(text[(*at)++]);
  // With a four-byte wchar_t no pairing happens, and a surrogate unit becomes U+FFFD below.
  if (IsHighSurrogate(unit) && sizeof(wchar_t) == 2 && *at < text.size() &&
      IsLowSurrogate(static_cast<char32_t>(text[*at]))) {
    const char32_t low = static_cast<char32_t>(text[(*at)++]);
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit) || unit > 0x10FFFF) {
    return kReplacementCharacter;
  }
  return unit;
}

}  // namespace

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

char32_t NextUtf8CodePoint(std::string_view text, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte((*at)++);
  if (lead < 0x80) return lead;
  // length counts the continuation bytes; E2 needs 2. A continuation byte used as a lead (80–BF)
  // gets 0, and so do C0 and C1, which could only start overlong two-byte forms.
  const int length = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  // Leads above F4 would start values past U+10FFFF. A sequence cut off by the end of the text is
  // refused.
  if (length == 0 || lead > 0xF4 || *at + length > text.size()) return kReplacementCharacter;
  // 0x3F >> length keeps the lead's payload bits: 5 bits for two-byte forms, 4 for three-byte
  // forms, 3 for four-byte forms.
  char32_t code = lead & (0x3F >> length);
  for (int i = 0; i < length; ++i) {
    // On any refusal *at has moved only past the lead byte, so the next call starts on the
    // following byte.
    if ((byte(*at + i) & 0xC0) != 0x80) return kReplacementCharacter;
    code = (code << 6) | (byte(*at + i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and encoded surrogates are refused. E0 80 80 decodes to
  // 0, which is below 0x800.
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return kReplacementCharacter;
  }
  *at += length;
  return code;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string utf8;
  for (std::size_t at = 0; at < text.size();) AppendUtf8(NextWideCodePoint(text, &at), utf8);
  return utf8;
}

std::string WideToUtf8(const wchar_t* text) {
  return text == nullptr ? std::string() : WideToUtf8(std::wstring_view(text));
}

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  // The length of -1 makes the count include the terminating NUL, and the resize below removes it.
  const int length =
      platform::MultiByteToWideChar(platform::kCpUtf8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (platform::MultiByteToWideChar(platform::kCpUtf8, 0, text.c_str(), -1, wide.data(), length) <=
      0) {
    return {};
  }
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

}  // namespace norvane
