/*
 * Turns engine strings into what the process-creation calls take: writable NUL-terminated copies
 * of a command line, its UTF-8 to UTF-16 form, and paths in the ANSI code page. A path that code
 * page cannot carry is refused and reported rather than passed on altered.
 */
#include "engine/process/command_line.h"

#include "engine/tunnel_log.h"
#include "engine/unicode_text.h"
#include "platform/text.h"

namespace norvane {

std::vector<char> WritableCommandLine(const std::string& line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  return buffer;
}

std::vector<wchar_t> WritableWideCommandLine(const std::string& utf8Line) {
  std::vector<wchar_t> buffer;
  buffer.reserve(utf8Line.size() + 1);
  for (std::size_t at = 0; at < utf8Line.size();) {
    const char32_t code = NextUtf8CodePoint(utf8Line, &at);
    // A code point below U+10000 fits one UTF-16 unit, and a four-byte wchar_t holds any. Others
    // become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving high 0xD800+0x3D=0xD83D and
    // low 0xDC00+0x200=0xDE00.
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
