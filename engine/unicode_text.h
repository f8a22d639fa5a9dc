// UTF-8 and the wide texts of the Windows calls: UTF-16 on Windows, UTF-32
// where wchar_t is wider (the Linux builds).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

// Appends the code point's UTF-8 bytes; a value past U+10FFFF takes the
// four-byte form all the same.
void AppendUtf8(char32_t codePoint, std::string& out);

// The code point that starts at text[*at], which moves past it; a byte that
// starts no valid UTF-8 sequence stands for U+FFFD and is passed alone.
char32_t NextUtf8CodePoint(std::string_view text, std::size_t* at);

// UTF-8 form of a wide text. What Windows' conversion cannot carry (a lone
// surrogate, a value beyond Unicode) becomes U+FFFD, as WideCharToMultiByte
// turns it.
std::string WideToUtf8(std::wstring_view text);
// The same up to the text's NUL; empty for null.
std::string WideToUtf8(const wchar_t* text);

// MultiByteToWideChar with CP_UTF8 on the NUL-terminated text; empty for an
// empty text or a failed conversion.
std::wstring Utf8ToWide(const std::string& text);

}  // namespace norvane
