// On the simulated host the ANSI code page is UTF-8 (code page 65001, which
// Windows also offers as the system's ANSI code page), and wchar_t holds one
// code point. As MultiByteToWideChar and WideCharToMultiByte do without
// error flags, invalid input becomes U+FFFD instead of failing.
#include "platform/text.h"

#include <cstdint>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

void AppendUtf8(char32_t c, std::string* out) {
  if (!IsScalarValue(c)) c = kReplacement;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one sequence at text[*at], moving *at past it; a malformed sequence
// yields U+FFFD and skips only its first byte.
char32_t DecodeUtf8(const std::string& text, std::size_t* at) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  ++*at;
  if (lead < 0x80) return lead;
  int continuation = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    continuation = 1;
    c = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    continuation = 2;
    c = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    continuation = 3;
    c = lead & 0x07;
    smallest = 0x10000;
  } else {
    return kReplacement;
  }
  std::size_t next = *at;
  for (int i = 0; i < continuation; ++i, ++next) {
    if (next >= text.size()) return kReplacement;
    const auto byte = static_cast<unsigned char>(text[next]);
    if ((byte & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (byte & 0x3F);
  }
  if (c < smallest || !IsScalarValue(c)) return kReplacement;
  *at = next;
  return c;
}

}  // namespace

std::string WideToAnsi(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(static_cast<char32_t>(c), &out);
  return out;
}

std::wstring AnsiToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    out.push_back(static_cast<wchar_t>(DecodeUtf8(text, &at)));
  }
  return out;
}

}  // namespace platform
