// The simulated host's command interpreter, C:\Windows\system32\cmd.exe. It
// runs one "/C" (or "/K") command line the way cmd.exe does for a single
// command: the builtin "exit [/B] [N]", or the program the line names, whose
// exit code becomes its own. Command operators and redirections are not
// simulated and are refused. Like cmd.exe it reads its command line in UTF-16
// and starts the program with it, so that text the ANSI code page cannot
// carry reaches the program unchanged; the line is handled here as UTF-8.
#include <cctype>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/sim/text.h"

namespace {

constexpr std::uint32_t kNotRecognized = 9009;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t SkipBlanks(const std::string& text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// A token in cmd's sense: quotes group blanks, a blank outside them ends it.
std::size_t TokenEnd(const std::string& text, std::size_t at) {
  bool quoted = false;
  for (; at < text.size(); ++at) {
    if (text[at] == '"') quoted = !quoted;
    if (!quoted && IsBlank(text[at])) break;
  }
  return at;
}

std::string WithoutQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Switches {
  std::optional<std::string> command;
  bool stripQuotes = false;
};

// Our own name comes first; then switches up to /C or /K, whose rest of the
// line is the command.
Switches ReadSwitches(const std::string& line) {
  Switches switches;
  std::size_t at = TokenEnd(line, 0);
  for (;;) {
    at = SkipBlanks(line, at);
    if (at + 1 >= line.size() || line[at] != '/') return switches;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at + 1])));
    if (letter == 'c' || letter == 'k') {
      switches.command = line.substr(SkipBlanks(line, at + 2));
      return switches;
    }
    if (letter == 's') switches.stripQuotes = true;
    at = TokenEnd(line, at);
  }
}

bool IsFile(const std::wstring& path) {
  platform::FileAttributeData data;
  return platform::GetFileAttributesExW(path, &data) &&
         (data.fileAttributes & platform::kFileAttributeDirectory) == 0;
}

bool HasFolder(const std::wstring& name) {
  return name.find_first_of(L"\\/:") != std::wstring::npos;
}

bool HasExtension(const std::wstring& name) {
  const std::size_t base = name.find_last_of(L"\\/:");
  return name.find(L'.', base == std::wstring::npos ? 0 : base + 1) != std::wstring::npos;
}

// A path is taken as it stands; a bare name is looked for in the current
// folder, then in the system folder. ".exe" is added when the name has no
// extension.
std::optional<std::wstring> FindProgram(const std::string& name) {
  std::wstring program = platform::sim::WideFromUtf8(name);
  if (program.empty()) return std::nullopt;
  if (!HasExtension(program)) program += L".exe";
  std::vector<std::wstring> candidates{program};
  if (!HasFolder(program)) candidates.push_back(platform::GetSystemDirectoryW() + L"\\" + program);
  for (const std::wstring& candidate : candidates) {
    if (IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// cmd.exe's rule for quotes after /C: they stay when there is no /S, exactly
// two quotes, none of &<>()@^| and at least one blank between them, and the
// quoted text names a program. Otherwise a leading quote is removed together
// with the last quote of the line.
std::string ApplyQuoteRule(std::string command, bool stripQuotes) {
  const std::size_t first = command.find('"');
  const std::size_t second = first == std::string::npos ? first : command.find('"', first + 1);
  if (!stripQuotes && second != std::string::npos &&
      command.find('"', second + 1) == std::string::npos) {
    const std::string quoted = command.substr(first + 1, second - first - 1);
    const bool plain = quoted.find_first_of("&<>()@^|") == std::string::npos;
    const bool blank = quoted.find_first_of(" \t") != std::string::npos;
    if (plain && blank && FindProgram(quoted)) return command;
  }
  if (!command.empty() && command[0] == '"') {
    const std::size_t last = command.rfind('"');
    if (last > 0) command.erase(last, 1);
    command.erase(0, 1);
  }
  return command;
}

bool HasOperator(const std::string& command) {
  bool quoted = false;
  for (char c : command) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '&' || c == '|' || c == '<' || c == '>')) return true;
  }
  return false;
}

// "exit [/B] [N]": N is a signed decimal number; anything else counts as 0.
std::uint32_t ExitCodeOf(const std::string& arguments) {
  std::size_t at = SkipBlanks(arguments, 0);
  const std::size_t switchEnd = TokenEnd(arguments, at);
  if (SameIgnoringCase(arguments.substr(at, switchEnd - at), "/b")) {
    at = SkipBlanks(arguments, switchEnd);
  }
  bool negative = false;
  if (at < arguments.size() && (arguments[at] == '-' || arguments[at] == '+')) {
    negative = arguments[at++] == '-';
  }
  std::uint32_t value = 0;
  for (; at < arguments.size() && std::isdigit(static_cast<unsigned char>(arguments[at])); ++at) {
    value = value * 10 + static_cast<std::uint32_t>(arguments[at] - '0');
  }
  return negative ? 0u - value : value;
}

[[noreturn]] void Run(const std::wstring& program, const std::string& command) {
  std::wstring commandLine = platform::sim::WideFromUtf8(command);
  platform::ProcessInformation child;
  if (!platform::CreateProcessW(program.c_str(), commandLine.data(), true, 0,
                                platform::StartupInfo{}, &child)) {
    std::cerr << (platform::GetLastError() == platform::kErrorAccessDenied
                      ? "Access is denied.\r\n"
                      : "The system cannot execute the specified program.\r\n");
    platform::ExitProcess(1);
  }
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  std::uint32_t exitCode = 1;
  platform::GetExitCodeProcess(child.process, &exitCode);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  platform::ExitProcess(exitCode);
}

}  // namespace

int main() {
  const Switches switches = ReadSwitches(platform::sim::Utf8FromWide(platform::GetCommandLineW()));
  if (!switches.command) {
    std::cerr << "cmd: the simulated interpreter runs only /C and /K command lines\r\n";
    platform::ExitProcess(1);
  }
  const std::string command = ApplyQuoteRule(*switches.command, switches.stripQuotes);
  if (HasOperator(command)) {
    std::cerr << "cmd: command operators and redirections are not simulated: " << command << "\r\n";
    platform::ExitProcess(1);
  }

  const std::size_t start = SkipBlanks(command, 0);
  const std::size_t end = TokenEnd(command, start);
  const std::string name = WithoutQuotes(command.substr(start, end - start));
  if (name.empty()) platform::ExitProcess(0);
  if (SameIgnoringCase(name, "exit")) platform::ExitProcess(ExitCodeOf(command.substr(end)));

  const std::optional<std::wstring> program = FindProgram(name);
  if (!program) {
    std::cerr << "'" << name << "' is not recognized as an internal or external command,\r\n"
              << "operable program or batch file.\r\n";
    platform::ExitProcess(kNotRecognized);
  }
  Run(*program, command.substr(start));
}
