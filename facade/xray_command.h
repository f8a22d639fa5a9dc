// xray run as a short command with its output collected, and the readings
// of what its statistics and version commands print.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norvane {

using CounterTable = std::map<std::string, std::int64_t>;

// One hidden run of xray with its standard output and standard error
// collected, bounded by 3 s (killed with exit code 1 after that).
struct XrayCommandRun {
  bool started = false;
  bool timedOut = false;
  // Set when the run ended by itself.
  std::optional<std::uint32_t> exitCode;
  std::string output;
};
XrayCommandRun RunXrayCommand(const std::wstring& xrayPath, const std::string& arguments);

// Reads the counters of a statsquery answer line by line: a line with
// "name" starts a counter, one with "value" gives its value (a number that
// cannot be read is 0), one with '}' stores it.
CounterTable ParseStatsOutput(const std::string& output);

// The user's traffic in the counters: each inbound's but that of the inbound
// tagged apiTag, which carries the statistics queries themselves. Outbound
// and per-user counters count the same bytes again and are left out.
struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficTotals&) const = default;
};
TrafficTotals UserTraffic(const CounterTable& counters, const std::string& apiTag);

// The three-part number after "Xray" and blanks in a version output.
std::optional<std::string> FindXrayVersionNumber(const std::string& output);

// The number at the start of the text as std::stoi and its kin read it
// (leading blanks and a sign taken, the rest ignored); none when no digits
// stand there or the number does not fit.
std::optional<std::int64_t> LeadingInteger(std::string_view text);

}  // namespace norvane
