#include "platform/text.h"

#include <windows.h>

namespace platform {

static_assert(kCpUtf8 == CP_UTF8);

int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* text, int length,
                        wchar_t* wide, int wideLength) {
  return ::MultiByteToWideChar(codePage, flags, text, length, wide, wideLength);
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const wchar_t* wide,
                        int length, char* text, int textLength) {
  return ::WideCharToMultiByte(codePage, flags, wide, length, text, textLength, nullptr, nullptr);
}

std::string WideToAnsi(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int wideLength = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_ACP, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string converted(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), wideLength, converted.data(), length, nullptr,
                        nullptr);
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
