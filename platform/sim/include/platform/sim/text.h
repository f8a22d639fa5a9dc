// Text on the simulated host. The machine's ANSI code page, which
// platform::WideToAnsi and AnsiToWide use, is 1252 (Western European, as on
// an English or Western European Windows) unless the machine chooses UTF-8.
// The host's own text (file names, the sim's environment variables, the
// arguments and output of Linux tools) is UTF-8 whatever the machine's code
// page.
#pragma once

#include <cstdint>
#include <string>

namespace platform::sim {

inline constexpr std::uint32_t kCodePageWestern = 1252;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

// Chooses the ANSI code page of the machine, for every process of it, in
// <root>/machine/codepage. False for a code page the sim does not have
// (only the two above) or when the choice cannot be stored.
bool SetAnsiCodePage(std::uint32_t codePage);

// Between wide text and the host's UTF-8; invalid input becomes U+FFFD.
std::string Utf8FromWide(const std::wstring& text);
std::wstring WideFromUtf8(const std::string& text);

}  // namespace platform::sim
