// Text conversions of the simulated host. wchar_t holds one code point here
// (UTF-32), where Windows holds UTF-16 code units; the conversions behave as
// Windows' do for every character of the Basic Multilingual Plane.
#include "platform/text.h"

#include <array>
#include <cstdint>
#include <fstream>

#include "platform/handle.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "sim_internal.h"

namespace platform {

namespace {

// U+FFFD, the Unicode replacement character, stands in for any value that is not a Unicode scalar
// value, both when encoding to UTF-8 and when decoding from it.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char kDefaultCharacter = '?';

std::filesystem::path CodePageFile() {
  return sim::MachineDir() / "codepage";
}

// Scalar values exclude the surrogate range 0xD800-0xDFFF and everything above 0x10FFFF, so a
// wchar_t holding a lone surrogate is encoded as U+FFFD rather than as a three-byte surrogate
// sequence.
bool IsScalarValue(char32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

// The sequence length follows from the code point's size; for example, U+00E9 is below 0x800 and
// becomes two bytes: 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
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
  // The caller must ensure *at < text.size(); WideFromUtf8 only calls while that holds.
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
    // A stray continuation byte (0x80-0xBF) or a lead byte of 0xF8 or above starts no sequence
    // here.
    return kReplacement;
  }
  // Continuation bytes are read through next, so *at stays just past the lead byte until the whole
  // sequence proves valid; after a failure, decoding resumes at the byte after the lead.
  std::size_t next = *at;
  for (int i = 0; i < continuation; ++i, ++next) {
    if (next >= text.size()) return kReplacement;
    const auto byte = static_cast<unsigned char>(text[next]);
    if ((byte & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (byte & 0x3F);
  }
  // This rejects overlong forms and encoded surrogates: C0 80 decodes to 0, which is below
  // smallest 0x80, and ED A0 80 decodes to 0xD800; both give U+FFFD.
  if (c < smallest || !IsScalarValue(c)) return kReplacement;
  *at = next;
  return c;
}

// Code page 1252 is Latin-1 except for 0x80-0x9F, which hold typographic
// characters; the five bytes it leaves undefined stand for the C1 controls
// of the same value, as Windows converts them.
constexpr std::array<char16_t, 32> kWestern80To9F = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

wchar_t WesternToWide(unsigned char byte) {
  // Bytes 0x80-0x9F index the table at byte-0x80, and every other byte maps to the code point of
  // the same value.
  if (byte >= 0x80 && byte <= 0x9F) return static_cast<wchar_t>(kWestern80To9F[byte - 0x80]);
  return static_cast<wchar_t>(byte);
}

char WideToWestern(wchar_t c) {
  const auto code = static_cast<char32_t>(c);
  // ASCII and 0xA0-0xFF map straight back to their byte; anything else is looked up in the table
  // by a linear search, so a character listed there returns to the byte that produced it.
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<char>(code);
  for (std::size_t i = 0; i < kWestern80To9F.size(); ++i) {
    if (kWestern80To9F[i] == code) return static_cast<char>(0x80 + i);
  }
  // Characters with no byte in this code page, such as most code points above 0xFF, become '?'.
  return kDefaultCharacter;
}

}  // namespace

namespace sim {

bool SetAnsiCodePage(std::uint32_t codePage) {
  // Only the two modelled code pages are accepted; the choice is stored as decimal text plus a
  // newline, and the folder is created first if it is missing.
  if (codePage != kCodePageWestern && codePage != kCodePageUtf8) return false;
  std::error_code error;
  std::filesystem::create_directories(CodePageFile().parent_path(), error);
  std::ofstream file(CodePageFile(), std::ios::trunc);
  file << codePage << '\n';
  // If the file could not be opened, the stream is already failed, so the flush reports false.
  return static_cast<bool>(file.flush());
}

std::string Utf8FromWide(const std::wstring& text) {
  std::string out;
  // The input size is a lower bound on the output, since each code point gives at least one byte.
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(static_cast<char32_t>(c), &out);
  return out;
}

std::wstring WideFromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  // DecodeUtf8 advances at by at least one byte per call, so the loop always ends.
  for (std::size_t at = 0; at < text.size();) {
    out.push_back(static_cast<wchar_t>(DecodeUtf8(text, &at)));
  }
  return out;
}

}  // namespace sim

// The file is read on every call; a missing or unreadable file, or any number other than the UTF-8
// code page, yields Western.
std::uint32_t GetACP() {
  std::ifstream file(CodePageFile());
  std::uint32_t chosen = 0;
  if (file >> chosen && chosen == sim::kCodePageUtf8) return sim::kCodePageUtf8;
  return sim::kCodePageWestern;
}

// usedDefaultChar reports substitution: in UTF-8 mode, any non-scalar wchar_t (written as U+FFFD);
// in Western mode, any character that became '?' without being '?' itself.
std::string WideToAnsi(const std::wstring& text, bool* usedDefaultChar) {
  bool replaced = false;
  std::string out;
  if (GetACP() == sim::kCodePageUtf8) {
    for (wchar_t c : text) replaced = replaced || !IsScalarValue(static_cast<char32_t>(c));
    out = sim::Utf8FromWide(text);
  } else {
    out.reserve(text.size());
    for (wchar_t c : text) {
      const char converted = WideToWestern(c);
      replaced = replaced || (converted == kDefaultCharacter && c != L'?');
      out.push_back(converted);
    }
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = replaced;
  return out;
}

std::wstring AnsiToWide(const std::string& text) {
  // Western decoding yields one wchar_t per byte and cannot fail; UTF-8 decoding turns malformed
  // bytes into U+FFFD.
  if (GetACP() == sim::kCodePageUtf8) return sim::WideFromUtf8(text);
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out.push_back(WesternToWide(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// MultiByteToWideChar's and WideCharToMultiByte's contract for UTF-8, over
// the conversion from one text type to the other.
template <class From, class To, class Convert>
int ConvertUtf8(std::uint32_t codePage, const typename From::value_type* input, int length,
                typename To::value_type* output, int outputLength, Convert convert) {
  // A length of -1 means the input is null-terminated; 0 and anything below -1 are refused, as are
  // a null input and a negative output size.
  if (codePage != kCpUtf8 || input == nullptr || length < -1 || length == 0 || outputLength < 0) {
    sim::detail::SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // With -1, the text is read up to its terminator, and the terminator is then appended and
  // counted, so "ab" with -1 needs 3 units where length 2 needs 2; an explicit length keeps
  // embedded nulls.
  To converted =
      convert(length == -1 ? From(input) : From(input, static_cast<std::size_t>(length)));
  if (length == -1) converted.push_back(typename To::value_type{});
  const int needed = static_cast<int>(converted.size());
  // A null buffer or zero size is a size query: it returns the needed count and writes nothing.
  if (output == nullptr || outputLength == 0) return needed;
  // A buffer that is too small receives nothing; the call returns 0 with
  // ERROR_INSUFFICIENT_BUFFER.
  if (outputLength < needed) {
    sim::detail::SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  converted.copy(output, converted.size());
  return needed;
}

}  // namespace

// Only UTF-8 is modelled; another code page fails with
// ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t /*flags*/, const char* text,
                        int length, wchar_t* wide, int wideLength) {
  // The flags are ignored; malformed UTF-8 is converted to U+FFFD rather than reported as an
  // error.
  return ConvertUtf8<std::string, std::wstring>(codePage, text, length, wide, wideLength,
                                                sim::WideFromUtf8);
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t /*flags*/, const wchar_t* wide,
                        int length, char* text, int textLength) {
  // Non-scalar wide characters become the three UTF-8 bytes of U+FFFD, and this is not reported.
  return ConvertUtf8<std::wstring, std::string>(codePage, wide, length, text, textLength,
                                                sim::Utf8FromWide);
}

}  // namespace platform
