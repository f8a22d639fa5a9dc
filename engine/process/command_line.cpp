#include "engine/process/command_line.h"

#include "platform/text.h"

std::vector<char> WritableCommandLine(const std::string& line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  return buffer;
}

std::string QuotedProgramPath(const std::wstring& path) {
  return "\"" + platform::WideToAnsi(path) + "\"";
}
