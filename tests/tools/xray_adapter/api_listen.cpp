/*
 * Parses the configuration as JSON with comments allowed and without exceptions. Any shape it does
 * not expect returns the input text untouched.
 */
#include "tests/tools/xray_adapter/api_listen.h"

#include <nlohmann/json.hpp>

std::string WithApiListenAsInbound(const std::string& config) {
  using nlohmann::json;
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object check below.
  json root = json::parse(config, nullptr, false, true);
  if (!root.is_object() || !root.contains("api") || !root["api"].is_object() ||
      !root["api"].contains("listen") || !root["api"]["listen"].is_string()) {
    return config;
  }
  json& api = root["api"];
  const std::string listen = api["listen"].get<std::string>();
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return config;
  const std::string tag =
      api.contains("tag") && api["tag"].is_string() ? api["tag"].get<std::string>() : "api";
  int port = 0;
  try {
    // stoi takes leading digits ("80x" gives 80) and throws only when none come first.
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return config;
  }
  api.erase("listen");
  json inbound = json::object();
  inbound["tag"] = tag;
  inbound["listen"] = listen.substr(0, colon);
  inbound["port"] = port;
  inbound["protocol"] = "dokodemo-door";
  inbound["settings"] = json::object({{"address", "127.0.0.1"}});
  // push_back turns a missing "inbounds" into an array.
  root["inbounds"].push_back(inbound);
  json& rules = root["routing"]["rules"];
  if (!rules.is_array()) rules = json::array();
  json rule = json::object();
  rule["type"] = "field";
  rule["inboundTag"] = json::array({tag});
  rule["outboundTag"] = tag;
  // Putting the rule first makes API traffic match before any existing rule.
  rules.insert(rules.begin(), rule);
  return root.dump(2);
}
