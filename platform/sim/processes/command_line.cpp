#include "platform/sim/command_line.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/process.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "sim_internal.h"

namespace platform {

namespace sim {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The program name: quotes group blanks and are dropped; backslashes are
// plain characters.
std::string ReadProgramName(const std::string& line, std::size_t* at) {
  std::string name;
  bool quoted = false;
  for (; *at < line.size(); ++*at) {
    const char c = line[*at];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    } else {
      name += c;
    }
  }
  return name;
}

std::string ReadArgument(const std::string& line, std::size_t* at) {
  std::string argument;
  bool quoted = false;
  while (*at < line.size()) {
    std::size_t backslashes = 0;
    while (*at < line.size() && line[*at] == '\\') {
      ++backslashes;
      ++*at;
    }
    if (*at < line.size() && line[*at] == '"') {
      // 2n backslashes and a quote: n backslashes, and the quote opens or
      // closes a quoted part (a doubled quote inside one is a literal quote);
      // 2n+1 backslashes and a quote: n backslashes and a literal quote.
      argument.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        argument += '"';
      } else if (quoted && *at + 1 < line.size() && line[*at + 1] == '"') {
        argument += '"';
        ++*at;
      } else {
        quoted = !quoted;
      }
      ++*at;
      continue;
    }
    argument.append(backslashes, '\\');
    if (*at == line.size() || (!quoted && IsBlank(line[*at]))) break;
    argument += line[(*at)++];
  }
  return argument;
}

std::vector<std::string> OwnArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      const std::string& name = arguments[0];
      const bool needsQuotes = name.empty() || name.find_first_of(" \t") != std::string::npos;
      line += needsQuotes ? "\"" + name + "\"" : name;
    } else {
      line += " " + QuoteArgument(arguments[i]);
    }
  }
  return line;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::size_t at = 0;
  std::vector<std::string> arguments{ReadProgramName(commandLine, &at)};
  for (;;) {
    while (at < commandLine.size() && IsBlank(commandLine[at])) ++at;
    if (at == commandLine.size()) break;
    arguments.push_back(ReadArgument(commandLine, &at));
  }
  return arguments;
}

std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // So are backslashes before the closing quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace sim

// A child of a sim process finds its command line in its environment. The
// variable is believed only when it still describes this process: a program
// started some other way may have inherited it from an ancestor.
std::string GetCommandLineA() {
  const std::vector<std::string> own = sim::OwnArguments();
  const char* given = std::getenv(sim::detail::kCommandLineVariable);
  if (given != nullptr && sim::SplitCommandLine(given) == own) return given;
  return sim::JoinCommandLine(own);
}

// The UTF-16 line is believed under the same condition as the ANSI one,
// which its creator wrote beside it.
std::wstring GetCommandLineW() {
  const std::string ansi = GetCommandLineA();
  const char* given = std::getenv(sim::detail::kCommandLineVariable);
  const char* wide = std::getenv(sim::detail::kWideCommandLineVariable);
  if (given != nullptr && wide != nullptr && ansi == given) return sim::WideFromUtf8(wide);
  return AnsiToWide(ansi);
}

}  // namespace platform
