#include "plugin/plugin_config.h"

#include <exception>
#include <regex>

#include "engine/tunnel_values.h"

namespace {

using norvane::kDefaultSocksPort;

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
  embedded.insert(brace + 1, "\"__norvane_blocked_apps\":[" + names + "],");
  return embedded;
}

unsigned short ExtractSocksPort(const std::string& config) {
  static const std::regex tagged(
      R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re");
  static const std::regex byProtocol(
      R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re");
  try {
    std::smatch match;
    if (!std::regex_search(config, match, tagged) &&
        !std::regex_search(config, match, byProtocol)) {
      return kDefaultSocksPort;
    }
    const int port = std::stoi(match[1].str());
    if (port < 1 || port > 65535) return kDefaultSocksPort;
    return static_cast<unsigned short>(port);
  } catch (const std::exception&) {
    return kDefaultSocksPort;
  }
}

std::string BasenameExe(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return path;
  return path.substr(separator + 1);
}
