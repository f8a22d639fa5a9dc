#include "engine/process/command_line.h"

#include <iostream>

#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/text.h"

std::vector<char> WritableCommandLine(const std::string& line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  return buffer;
}

std::optional<std::string> CommandLinePath(const std::wstring& path) {
  bool substituted = false;
  std::string ansi = platform::WideToAnsi(path, &substituted);
  if (!substituted) return ansi;
  const std::string message =
      "Command line refused: the ANSI code page " + std::to_string(platform::GetACP()) +
      " cannot carry every character of the path " + WideToUtf8(path.c_str());
  std::cerr << message << std::endl;
  WriteTunnelLog(message);
  return std::nullopt;
}

std::optional<std::string> QuotedProgramPath(const std::wstring& path) {
  const std::optional<std::string> ansi = CommandLinePath(path);
  if (!ansi) return std::nullopt;
  return "\"" + *ansi + "\"";
}
