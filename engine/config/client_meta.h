// Client hints carried inside the configuration text: the blocked
// applications that the plugin embeds and the "norvaneMeta" object that the
// user interface writes. VPN mode reads and removes both before xray sees the
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

// Host of the application's panel server, used when the meta names none.
extern const char kDefaultPanelHost[];

// String values are the raw bytes between their quotes, escapes not decoded.
struct ClientMeta {
  std::string panelHost;
  std::vector<std::string> bypassSubnets;
  std::vector<std::string> blockedApps;
  std::vector<std::string> directDomains;
  std::vector<std::int32_t> shareProxyPorts;
};

// Reads "__norvane_blocked_apps" and "norvaneMeta" and removes both members
// from `config`; a text without them is left byte for byte unchanged.
ClientMeta ParseClientMeta(std::string& config);

// Removes the member whose key's opening quote is at `keyPos`, with its
// value, the blanks around it and one separating comma. Does nothing unless
// a member key that stands outside string literals begins there and its
// value can be delimited.
void RemoveJsonMember(std::string& text, std::size_t keyPos);

}  // namespace norvane
