/*
 * Reads and rewrites the configuration text for the plugin. The blocked-apps argument is cut to
 * file names, quoted and written into the text's first object; the SOCKS inbound port is read with
 * the engine's searches, with the engine default as fallback.
 */
#include "plugin/plugin_config.h"

#include <optional>
#include <string_view>

#include "engine/config/text_scan.h"
#include "engine/session/socks_port.h"
#include "engine/tunnel_values.h"

namespace {

// Escapes as a JSON string: a quote or a backslash gets a backslash before it, and every other
// character is copied as it is. Example: my"app.exe becomes "my\"app.exe".
std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string EmbedBlockedAppsMeta(const std::string& config,
                                 const flutter::EncodableMap* arguments) {
  if (arguments == nullptr) return config;
  const auto found = arguments->find(flutter::EncodableValue("blocked_apps"));
  if (found == arguments->end()) return config;
  const auto* list = std::get_if<flutter::EncodableList>(&found->second);
  if (list == nullptr) return config;
  std::string names;
  for (const flutter::EncodableValue& element : *list) {
    const auto* path = std::get_if<std::string>(&element);
    // Entries that are not strings, or are empty, are skipped, as is a path ending in a separator,
    // whose name is empty.
    if (path == nullptr || path->empty()) continue;
    const std::string name = BasenameExe(*path);
    if (name.empty()) continue;
    if (!names.empty()) names += ',';
    names += QuotedName(name);
  }
  if (names.empty()) return config;
  const std::size_t brace = config.find('{');
  if (brace == std::string::npos) return config;
  std::string embedded = config;
  // Inserted right after the first '{' in the text, which is taken as the opening of the top-level
  // object, with a comma after it to separate the existing members.
  embedded.insert(brace + 1, "\"__norvane_blocked_apps\":[" + names + "],");
  return embedded;
}

// The engine's first two searches; the first that finds a port decides,
// and a number outside 1..65535 gives the default.
unsigned short ExtractSocksPort(const std::string& config) {
  for (const norvane::SocksPortSearch search :
       {norvane::SocksPortSearch::kTagged, norvane::SocksPortSearch::kProtocolThenPort}) {
    const std::optional<std::string_view> digits = norvane::FindSocksPortDigits(config, search);
    if (!digits) continue;
    const std::optional<int> port = norvane::text_scan::WholeNumber<int>(*digits);
    // A number that is found but unreadable or out of range ends the search with the default; the
    // second search is not tried.
    if (!port || *port < 1 || *port > 65535) return norvane::kDefaultSocksPort;
    return static_cast<unsigned short>(*port);
  }
  return norvane::kDefaultSocksPort;
}

std::string BasenameExe(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return path;
  return path.substr(separator + 1);
}
