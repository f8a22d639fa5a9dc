#include "engine/process/hidden_command.h"

#include <vector>

#include "engine/tunnel_log.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace {

// The interpreter is named by its full path in the system directory: a bare
// "cmd.exe" would be searched for in the program's folder and the current
// directory first, where a planted copy would run elevated.
std::wstring SystemInterpreterPath() {
  return platform::GetSystemDirectoryW() + L"\\cmd.exe";
}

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

// The UTF-16 form of the UTF-8 command line (UTF-32 where wchar_t has four
// bytes, as on the simulated host), NUL-terminated and writable, as
// CreateProcessW wants it. Started with CreateProcessA, the same bytes would
// be read in the ANSI code page and adapter names outside ASCII would reach
// netsh garbled.
std::vector<wchar_t> WritableCommandLine(const std::string& command) {
  const std::string line = "cmd.exe /C " + command;
  std::vector<wchar_t> buffer;
  buffer.reserve(line.size() + 1);
  for (std::size_t at = 0; at < line.size();) {
    const char32_t code = NextCodePoint(line, &at);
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

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logExitCode) {
  std::vector<wchar_t> commandLine = WritableCommandLine(command);
  const std::wstring interpreter = SystemInterpreterPath();

  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  platform::ProcessInformation process;
  if (!platform::CreateProcessW(interpreter.c_str(), commandLine.data(), false,
                                platform::kCreateNoWindow, startup, &process)) {
    const std::uint32_t error = platform::GetLastError();
    ReportLine("RunHiddenCommand failed (" + std::to_string(error) + "): " + command,
               "CMD spawn fail (" + std::to_string(error) + "): " + command);
    return false;
  }

  std::uint32_t exitCode = 1;
  if (platform::WaitForSingleObject(process.process, timeoutMs) != platform::kWaitObject0) {
    platform::TerminateProcess(process.process, 1);
    WriteTunnelLog("CMD timeout: " + command);
  } else if (!platform::GetExitCodeProcess(process.process, &exitCode)) {
    exitCode = 1;
  }
  platform::CloseHandle(process.process);
  platform::CloseHandle(process.thread);

  if (exitCode == 0) return true;
  if (logExitCode) {
    WriteTunnelLog("CMD exit=" + std::to_string(exitCode) + ": " + command);
  }
  return false;
}
