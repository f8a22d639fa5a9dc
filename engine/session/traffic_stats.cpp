// The statistics thread of a VPN session and the parser of its answers.
#include "engine/session/traffic_stats.h"

#include <string_view>

#include "engine/config/text_scan.h"
#include "engine/vpn_service.h"
#include "platform/clock.h"

namespace norvane {

namespace {

using text_scan::KeyPattern;
using text_scan::ValueForm;

// Ten slices of 100 ms make the one-second poll period, and a stop is noticed within one slice
// instead of after a full second.
constexpr std::uint32_t kPollSliceMs = 100;
constexpr int kPollSlices = 10;

// Digits too large for a signed 64-bit number give no value, and they count as 0.
std::int64_t DecimalValue(std::string_view digits) {
  return text_scan::WholeNumber<std::int64_t>(digits).value_or(0);
}

// An empty text is not counted as digits, so a quoted empty value is skipped.
bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (!text_scan::IsDigit(c)) return false;
  }
  return !text.empty();
}

std::string_view EntryName(std::string_view entry) {
  static const KeyPattern name("\"name\"", ValueForm::kQuotedText);
  return text_scan::Search(name, entry).group;
}

// The first "value" key that is followed by digits, bare or in quotes.
std::int64_t EntryValue(std::string_view entry) {
  static const KeyPattern number("\"value\"", ValueForm::kDigits);
  static const KeyPattern quoted("\"value\"", ValueForm::kQuotedText);
  // Each position of a "value" key is tried first as bare digits and then as a quoted text of
  // digits. The first position that matches either form gives the result, so a "value" holding
  // other text does not end the search.
  text_scan::KeySearch numbers(number, entry);
  text_scan::KeySearch texts(quoted, entry);
  for (std::size_t at = number.key().Find(entry); at != text_scan::npos;
       at = number.key().Find(entry, at + 1)) {
    if (const text_scan::Found found = numbers.At(at)) return DecimalValue(found.group);
    if (const text_scan::Found found = texts.At(at); found && AllDigits(found.group)) {
      return DecimalValue(found.group);
    }
  }
  return 0;
}

}  // namespace

TrafficTotals ParseTrafficStats(const std::string& output) {
  TrafficTotals totals;
  // A text shorter than the six characters of "\"stat\"" cannot hold it, so the search is skipped.
  const std::size_t stat = output.size() < 6 ? std::string::npos : output.find("\"stat\"");
  const std::size_t open = stat == std::string::npos ? stat : output.find('[', stat);
  if (open == std::string::npos) return totals;
  const std::string_view text(output);
  // Each entry runs from a '{' to the first '}' after it, and scanning resumes just past that '}'.
  for (std::size_t from = open + 1;;) {
    const std::size_t begin = text.find('{', from);
    if (begin == std::string_view::npos) break;
    const std::size_t end = text.find('}', begin);
    if (end == std::string_view::npos) break;
    const std::string_view entry = text.substr(begin, end - begin + 1);
    from = end + 1;
    const std::string_view name = EntryName(entry);
    // A name that holds neither counter's text is ignored. Several matching entries are summed.
    if (name.find("outbound>>>proxy>>>traffic>>>uplink") != std::string_view::npos) {
      totals.uplink += static_cast<std::uint64_t>(EntryValue(entry));
    } else if (name.find("outbound>>>proxy>>>traffic>>>downlink") != std::string_view::npos) {
      totals.downlink += static_cast<std::uint64_t>(EntryValue(entry));
    }
  }
  return totals;
}

void VpnService::PollStats() {
  const std::string arguments = "api statsquery -server=" + api_server_;
  while (running_) {
    std::string output;
    // A failed query leaves the last totals in place.
    if (running_ && RunXrayCaptured(arguments, &output)) {
      const TrafficTotals totals = ParseTrafficStats(output);
      // The lock pairs with GetTrafficStats, so a reader sees both totals from the same query.
      const std::lock_guard<std::mutex> lock(traffic_mutex_);
      uplink_bytes_ = totals.uplink;
      downlink_bytes_ = totals.downlink;
    }
    for (int slice = 0; slice < kPollSlices && running_; ++slice) platform::Sleep(kPollSliceMs);
  }
}

}  // namespace norvane
