// Conversions between UTF-16 and the active ANSI code page.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The active ANSI code page, for example 1252 or 65001 (UTF-8).
std::uint32_t GetACP();

// WideCharToMultiByte with CP_ACP and without best-fit mapping: a character
// the code page cannot carry becomes its default character ('?'), never a
// look-alike (a full-width quote stays no quote). When usedDefaultChar is
// given it tells whether that happened; in UTF-8, which carries every
// character, only an unpaired surrogate is lost (it becomes U+FFFD).
std::string WideToAnsi(const std::wstring& text, bool* usedDefaultChar = nullptr);

// MultiByteToWideChar with CP_ACP and no flags: invalid input is replaced
// rather than failing the call.
std::wstring AnsiToWide(const std::string& text);

inline constexpr std::uint32_t kCpUtf8 = 65001;

// MultiByteToWideChar for kCpUtf8: the text's length in bytes, or -1 for a
// NUL-terminated text (the result then counts the terminator). A null or
// zero-sized output asks for the length needed; 0 on failure.
int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* text, int length,
                        wchar_t* wide, int wideLength);
// WideCharToMultiByte for kCpUtf8 (no default character), the same way
// round.
int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const wchar_t* wide,
                        int length, char* text, int textLength);

}  // namespace platform
