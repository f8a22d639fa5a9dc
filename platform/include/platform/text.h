// Conversions between UTF-16 and the active ANSI code page.
#pragma once

#include <string>

namespace platform {

std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);

}  // namespace platform
