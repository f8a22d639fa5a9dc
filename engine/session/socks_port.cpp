/*
 * Finds the local SOCKS inbound's port in a configuration text by up to three pattern searches
 * tried in a fixed order, and reports it with a line naming the search that succeeded. FormOf
 * turns a search into a head pattern, a gap limit and a tail pattern. FindSocksPortDigits runs
 * text_scan::SearchFollowedBy with them and takes the digits from whichever pattern carries the
 * port. FindSocksPort converts those digits, falling back to kDefaultSocksPort when no search
 * yields a number.
 */
#include "engine/session/socks_port.h"

#include "engine/config/text_scan.h"

namespace norvane {

namespace {

using text_scan::KeyPattern;

// The head must be followed by the tail within maxGap characters; portInHead says which of the two
// carries the port digits.
struct SearchForm {
  const KeyPattern& head;
  std::size_t maxGap;
  const KeyPattern& tail;
  bool portInHead;
};

// The patterns are function-local statics, so the references held by the returned form stay valid
// after it returns.
SearchForm FormOf(SocksPortSearch search) {
  static const KeyPattern socksTag("\"tag\"", {"in_proxy", "socks-in", "socks"});
  static const KeyPattern socksProtocol("\"protocol\"", {"socks"});
  static const KeyPattern port("\"port\"", text_scan::ValueForm::kDigits);
  switch (search) {
    case SocksPortSearch::kTagged:
      return {socksTag, text_scan::kUnbounded, port, false};
    case SocksPortSearch::kProtocolThenPort:
      return {socksProtocol, 500, port, false};
    case SocksPortSearch::kPortThenProtocol:
      break;
  }
  // The reverse search puts the port pattern first, so its digits come from the head's group.
  return {port, 300, socksProtocol, true};
}

const char* LineOf(SocksPortSearch search) {
  switch (search) {
    case SocksPortSearch::kTagged:
      return "VPN Service: Found tagged SOCKS inbound on port ";
    case SocksPortSearch::kProtocolThenPort:
      return "VPN Service: Found SOCKS protocol on port ";
    case SocksPortSearch::kPortThenProtocol:
      break;
  }
  return "VPN Service: Found SOCKS port (reverse search) ";
}

}  // namespace

std::optional<std::string_view> FindSocksPortDigits(std::string_view config,
                                                    SocksPortSearch search) {
  const SearchForm form = FormOf(search);
  const text_scan::FoundPair found =
      text_scan::SearchFollowedBy(config, form.head, form.maxGap, form.tail);
  if (!found) return std::nullopt;
  return form.portInHead ? found.head.group : found.tail.group;
}

SocksPortFinding FindSocksPort(const std::string& config) {
  for (const SocksPortSearch search : {SocksPortSearch::kTagged, SocksPortSearch::kProtocolThenPort,
                                       SocksPortSearch::kPortThenProtocol}) {
    const std::optional<std::string_view> digits = FindSocksPortDigits(config, search);
    if (!digits) continue;
    // Digits too large for an int give no value, and that search is passed over for the next one
    // rather than ending the loop.
    if (const std::optional<int> value = text_scan::WholeNumber<int>(*digits)) {
      // Only the low 16 bits are kept: 70000 becomes 4464.
      const auto port = static_cast<std::uint16_t>(*value);
      return {port, LineOf(search) + std::to_string(port)};
    }
  }
  return {kDefaultSocksPort,
          "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
              std::to_string(kDefaultSocksPort)};
}

}  // namespace norvane
