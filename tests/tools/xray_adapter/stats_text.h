// v2ctl prints a QueryStats answer in protobuf text format; Xray prints the
// same answer as JSON. These turn one into the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xray_adapter {

struct Counter {
  std::string name;
  std::int64_t value = 0;
};

// Reads `stat: < name: "..." value: N >` entries in the order printed; a
// counter at zero comes without its value field. False on anything else.
bool ParseStatsText(std::string_view text, std::vector<Counter>* counters);

enum class StatsStyle {
  // Xray 1.8.8 and later: values as JSON numbers, a zero value left out.
  kNumbers,
  // Xray 1.8.7 and older: every value a quoted decimal string, zeros too.
  kQuotedStrings,
};

// The answer as Xray's `api statsquery` prints it, indented by four spaces.
std::string FormatStatsJson(const std::vector<Counter>& counters, StatsStyle style);

}  // namespace xray_adapter
