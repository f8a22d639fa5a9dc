#include "platform/text.h"

#include <windows.h>

namespace platform {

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
