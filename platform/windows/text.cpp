/*
 * Converts text between UTF-16 and the process's ANSI code page, and passes the two native
 * conversion calls through with fixed-width parameters. WideToAnsi and AnsiToWide first call the
 * converter with no buffer to learn the length, then convert into a string of exactly that size.
 * Empty input, or a sizing call that fails, gives an empty result.
 */
#include "platform/text.h"

#include <windows.h>

namespace platform {

// Callers pass kCpUtf8 straight to the native calls, so it must equal CP_UTF8.
static_assert(kCpUtf8 == CP_UTF8);

int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* text, int length,
                        wchar_t* wide, int wideLength) {
  return ::MultiByteToWideChar(codePage, flags, text, length, wide, wideLength);
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const wchar_t* wide,
                        int length, char* text, int textLength) {
  return ::WideCharToMultiByte(codePage, flags, wide, length, text, textLength, nullptr, nullptr);
}

namespace {

// UTF-8 carries every character, and WideCharToMultiByte refuses for it both
// WC_NO_BEST_FIT_CHARS and the question whether the default character was
// used; what it cannot carry, an unpaired surrogate, WC_ERR_INVALID_CHARS
// refuses instead.
bool IsValidUtf16(const std::wstring& text) {
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr) > 0;
}

}  // namespace

std::uint32_t GetACP() {
  return ::GetACP();
}

std::string WideToAnsi(const std::wstring& text, bool* usedDefaultChar) {
  // Cleared first, so every early return, empty text included, reports that no character was lost.
  if (usedDefaultChar != nullptr) *usedDefaultChar = false;
  if (text.empty()) {
    return {};
  }
  // With a UTF-8 ANSI code page the flags drop to zero and the default-character question is left
  // null. Loss is then judged afterwards by IsValidUtf16.
  const bool utf8 = ::GetACP() == CP_UTF8;
  const UINT codePage = utf8 ? CP_UTF8 : CP_ACP;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* askUsedDefault = utf8 ? nullptr : &usedDefault;
  const int wideLength = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(codePage, flags, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string converted(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(codePage, flags, text.data(), wideLength, converted.data(), length, nullptr,
                        askUsedDefault);
  if (usedDefaultChar != nullptr) {
    *usedDefaultChar = utf8 ? !IsValidUtf16(text) : usedDefault != FALSE;
  }
  return converted;
}

std::wstring AnsiToWide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int ansiLength = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), ansiLength, nullptr, 0);
  if (length <= 0) {
    return {};
  }
  std::wstring converted(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), ansiLength, converted.data(), length);
  return converted;
}

}  // namespace platform
