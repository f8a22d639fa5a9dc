#include "engine/session/socks_port.h"

#include <optional>
#include <string_view>

#include "engine/config/text_scan.h"

namespace norvane {

namespace {

using text_scan::KeyPattern;

std::optional<std::uint16_t> PortOf(std::string_view digits) {
  const std::optional<int> value = text_scan::WholeNumber<int>(digits);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> SearchPort(std::string_view text, const KeyPattern& head,
                                        std::size_t maxGap, const KeyPattern& tail,
                                        bool portInHead) {
  const text_scan::FoundPair found = text_scan::SearchFollowedBy(text, head, maxGap, tail);
  if (!found) return std::nullopt;
  return PortOf(portInHead ? found.head.group : found.tail.group);
}

}  // namespace

SocksPortFinding FindSocksPort(const std::string& config) {
  static const KeyPattern socksTag("\"tag\"", {"in_proxy", "socks-in", "socks"});
  static const KeyPattern socksProtocol("\"protocol\"", {"socks"});
  static const KeyPattern port("\"port\"", text_scan::ValueForm::kDigits);
  struct Search {
    const KeyPattern& head;
    std::size_t maxGap;
    const KeyPattern& tail;
    bool portInHead;
    const char* line;
  };
  const Search searches[] = {
      {socksTag, text_scan::kUnbounded, port, false,
       "VPN Service: Found tagged SOCKS inbound on port "},
      {socksProtocol, 500, port, false, "VPN Service: Found SOCKS protocol on port "},
      {port, 300, socksProtocol, true, "VPN Service: Found SOCKS port (reverse search) "},
  };
  for (const Search& search : searches) {
    if (const std::optional<std::uint16_t> found =
            SearchPort(config, search.head, search.maxGap, search.tail, search.portInHead)) {
      return {*found, search.line + std::to_string(*found)};
    }
  }
  return {kDefaultSocksPort,
          "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
              std::to_string(kDefaultSocksPort)};
}

}  // namespace norvane
