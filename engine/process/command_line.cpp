#include "engine/process/command_line.h"

#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/text.h"

namespace norvane {

namespace {

// The code point that starts at text[*at], which moves past it; a byte that
// starts no valid UTF-8 sequence stands for U+FFFD.
char32_t NextCodePoint(const std::string& text, std::size_t* at) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte((*at)++);
  if (lead < 0x80) return lead;
  const int length = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  if (length == 0 || lead > 0xF4 || *at + length > text.size()) return kReplacement;
  char32_t code = lead & (0x3F >> length);
  for (int i = 0; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) return kReplacement;
    code = (code << 6) | (byte(*at + i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return kReplacement;
  }
  *at += length;
  return code;
}

}  // namespace

std::vector<char> WritableCommandLine(const std::string& line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  return buffer;
}

std::vector<wchar_t> WritableWideCommandLine(const std::string& utf8Line) {
  std::vector<wchar_t> buffer;
  buffer.reserve(utf8Line.size() + 1);
  for (std::size_t at = 0; at < utf8Line.size();) {
    const char32_t code = NextCodePoint(utf8Line, &at);
    if (code < 0x10000 || sizeof(wchar_t) == 4) {
      buffer.push_back(static_cast<wchar_t>(code));
    } else {
      buffer.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      buffer.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  }
  buffer.push_back(L'\0');
  return buffer;
}

std::optional<std::string> CommandLinePath(const std::wstring& path) {
  bool substituted = false;
  std::string ansi = platform::WideToAnsi(path, &substituted);
  if (!substituted) return ansi;
  const std::string message =
      "Command line refused: the ANSI code page " + std::to_string(platform::GetACP()) +
      " cannot carry every character of the path " + WideToUtf8(path.c_str());
  ReportLine(message, message);
  return std::nullopt;
}

std::optional<std::string> QuotedProgramPath(const std::wstring& path) {
  const std::optional<std::string> ansi = CommandLinePath(path);
  if (!ansi) return std::nullopt;
  return "\"" + *ansi + "\"";
}

}  // namespace norvane
