/*
 * Runs xray as a short child process and reads what it prints. RunXrayCommand launches it with
 * standard output and error merged into one pipe, then polls the pipe and the process until the
 * process ends or 3 s pass. ParseStatsOutput turns a statsquery answer into a name-to-value table,
 * and UserTraffic sums that table into up and down totals. LeadingInteger reads numbers for the
 * stats values and for the API port. FindXrayVersionNumber picks the version out of the version
 * command's output.
 */
#include "facade/xray_command.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <vector>

#include "engine/config/text_scan.h"
#include "engine/process/command_line.h"
#include "engine/process/launcher.h"
#include "engine/windows_paths.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace norvane {

namespace {

constexpr auto kCommandTimeLimit = std::chrono::seconds(3);
constexpr std::uint32_t kPollMs = 50;
// One byte below the buffer size, so a terminating NUL always fits after a full read.
constexpr std::uint32_t kReadChunkBytes = 4095;

// Appends what the pipe holds now, up to a NUL byte per read; false once
// nothing more is waiting.
bool ReadWaiting(platform::Handle readEnd, std::string* output) {
  std::uint32_t available = 0;
  // Peeking first means ReadFile is only called when bytes are waiting, so the loop never blocks
  // on an empty pipe.
  if (!platform::PeekNamedPipe(readEnd, &available) || available == 0) return false;
  std::vector<char> buffer(kReadChunkBytes + 1, '\0');
  std::uint32_t bytesRead = 0;
  if (!platform::ReadFile(readEnd, buffer.data(), std::min(available, kReadChunkBytes),
                          &bytesRead) ||
      bytesRead == 0) {
    return false;
  }
  buffer[bytesRead] = '\0';
  // append(const char*) stops at the first NUL, so any bytes after a NUL in the chunk are dropped.
  output->append(buffer.data());
  return true;
}

bool IsStoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::int64_t> LeadingInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsStoiSpace(text[at])) ++at;
  std::size_t digits = at;
  // Example: " +42abc" gives at=1, digits=2, end=4, number "+42", then "42" and 42. A lone sign
  // has no digits after it and gives none.
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
  std::size_t end = digits;
  while (end < text.size() && text_scan::IsDigit(text[end])) ++end;
  if (end == digits) return std::nullopt;
  std::string number(text.substr(at, end - at));
  // The plus sign is dropped before WholeNumber, while a minus sign is kept.
  if (number.front() == '+') number.erase(0, 1);
  return text_scan::WholeNumber<std::int64_t>(number);
}

XrayCommandRun RunXrayCommand(const std::wstring& xrayPath, const std::string& arguments) {
  XrayCommandRun run;
  const std::optional<std::string> program = QuotedProgramPath(xrayPath);
  if (!program) return run;
  ChildLaunch launch;
  launch.commandLine = *program + " " + arguments;
  launch.folder = ParentPath(xrayPath);
  // Merged output means xray's error text also reaches run.output and the parsers.
  launch.output = ChildOutput::kMergedPipe;
  const LaunchedChild child = LaunchChild(launch);
  if (!child.started) return run;
  const platform::Handle process = child.process.Get();
  const platform::Handle readEnd = child.stdoutRead.Get();
  run.started = true;

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The time check comes first on each pass, so a child that keeps writing is still killed after
    // 3 s.
    if (std::chrono::steady_clock::now() - start > kCommandTimeLimit) {
      std::cerr << "RunXrayApiCommand: Timeout waiting for command: " << arguments << std::endl;
      platform::TerminateProcess(process, 1);
      run.timedOut = true;
      break;
    }
    // A successful read skips the sleep, so a full pipe is drained before the next exit check.
    if (ReadWaiting(readEnd, &run.output)) continue;
    if (platform::WaitForSingleObject(process, 0) == platform::kWaitObject0) {
      // Collects what the child wrote just before it ended.
      while (ReadWaiting(readEnd, &run.output)) {
      }
      std::uint32_t exitCode = 0;
      // If GetExitCodeProcess fails, exitCode stays empty and the run counts as not answered.
      if (platform::GetExitCodeProcess(process, &exitCode)) run.exitCode = exitCode;
      break;
    }
    platform::Sleep(kPollMs);
  }
  return run;
}

TrafficTotals UserTraffic(const CounterTable& counters, const std::string& apiTag) {
  const std::string apiPrefix = "inbound>>>" + apiTag + ">>>";
  TrafficTotals totals;
  for (const auto& [name, value] : counters) {
    // Example with apiTag "api": "inbound>>>socks>>>traffic>>>uplink" = 100 adds 100 to up, while
    // "inbound>>>api>>>traffic>>>downlink" and every "outbound>>>" counter are skipped.
    if (!name.starts_with("inbound>>>") || name.starts_with(apiPrefix)) continue;
    if (name.ends_with(">>>traffic>>>uplink")) {
      totals.up += static_cast<std::uint64_t>(value);
    } else if (name.ends_with(">>>traffic>>>downlink")) {
      totals.down += static_cast<std::uint64_t>(value);
    }
  }
  return totals;
}

CounterTable ParseStatsOutput(const std::string& output) {
  CounterTable table;
  std::string name;
  std::int64_t value = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t key = line.size() >= 6 ? line.find("\"name\"") : std::string::npos;
        key != std::string::npos) {
      // The name is the text between the first two quotes after the colon. Resetting value means a
      // counter with no value line is stored as 0.
      const std::size_t colon = line.find(':', key + 6);
      const std::size_t open = colon == std::string::npos ? colon : line.find('"', colon + 1);
      const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close != std::string::npos) {
        name = line.substr(open + 1, close - open - 1);
        value = 0;
      }
    }
    if (const std::size_t key = line.size() >= 7 ? line.find("\"value\"") : std::string::npos;
        key != std::string::npos) {
      const std::size_t colon = line.find(':', key + 7);
      if (colon != std::string::npos) {
        std::string_view rest = std::string_view(line).substr(colon + 1);
        // Example: "value": 2048, leaves " 2048" and reads 2048.
        rest = rest.substr(0, rest.find(','));
        value = LeadingInteger(rest).value_or(0);
      }
    }
    // Clearing the name after storing keeps the enclosing object's closing brace from storing the
    // same counter a second time.
    if (line.find('}') != std::string::npos && !name.empty()) {
      table[name] = value;
      name.clear();
    }
  }
  return table;
}

std::optional<std::string> FindXrayVersionNumber(const std::string& output) {
  for (std::size_t at = output.find("Xray"); at != std::string::npos;
       at = output.find("Xray", at + 1)) {
    std::size_t pos = at + 4;
    // Requires a blank after "Xray", so "Xray," is passed over and the search moves on to the next
    // occurrence.
    if (pos >= output.size() || !text_scan::IsRegexSpace(output[pos])) continue;
    pos = text_scan::SkipRegexSpaces(output, pos);
    const std::size_t begin = pos;
    bool matched = true;
    for (int part = 0; part < 3 && matched; ++part) {
      if (part > 0) {
        // Parts two and three must each follow a dot, so "Xray 1.8" fails while "Xray 1.8.4-beta"
        // yields "1.8.4".
        matched = pos < output.size() && output[pos] == '.';
        ++pos;
      }
      const std::size_t digits = pos;
      while (pos < output.size() && text_scan::IsDigit(output[pos])) ++pos;
      matched = matched && pos > digits;
    }
    if (matched) return output.substr(begin, pos - begin);
  }
  return std::nullopt;
}

}  // namespace norvane
