// Conversions between UTF-16 and the active ANSI code page.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The active ANSI code page, for example 1252 or 65001 (UTF-8).
std::uint32_t GetACP();

// WideCharToMultiByte and MultiByteToWideChar with CP_ACP and no flags: a
// character the code page cannot carry becomes its default character ('?'),
// and invalid input is replaced rather than failing the call.
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);

}  // namespace platform
