// An ordinary configuration of any size: client meta, one proxy outbound and
// as many further nodes and routing rules as the size asks for, the way a
// large subscription looks. Shared by the tests and the benchmark.
#pragma once

#include <cstddef>
#include <string>

namespace norvane::test {

// Returns valid JSON near the requested size. The blocked apps member opens the object and the
// meta object closes it, so parsing strips one member at each end.
inline std::string LargeConfig(std::size_t approximateBytes) {
  std::string text =
      "{\"__norvane_blocked_apps\":[\"telegram.exe\",\"steam.exe\"],\n"
      "  \"log\": { \"loglevel\": \"warning\" },\n"
      "  \"dns\": { \"servers\": [\"9.9.9.9\", { \"address\": \"77.88.8.8\", \"port\": 53 }] },\n"
      "  \"inbounds\": [\n"
      "    { \"tag\": \"socks-in\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": "
      "\"socks\", \"settings\": { \"udp\": true } },\n"
      "    { \"tag\": \"http-in\", \"port\": 10809, \"listen\": \"[::1]\", \"protocol\": \"http\" "
      "}\n"
      "  ],\n"
      "  \"outbounds\": [\n"
      "    { \"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": { \"vnext\": [{ "
      "\"address\": "
      "\"vpn.example.net\", \"port\": 443, \"users\": [{ \"id\": "
      "\"6a1e3c9e-3f5d-4c7b-9d0e-1f2a3b4c5d6e\", \"encryption\": \"none\" }] }] },\n"
      "      \"streamSettings\": { \"network\": \"tcp\", \"security\": \"reality\" } },\n"
      "    { \"tag\": \"direct\", \"protocol\": \"freedom\" }";
  // Half the size goes to numbered vmess outbounds, each with its own tag, address and path.
  const std::size_t outboundsBudget = approximateBytes / 2;
  // The loop stops only once the budget is reached, so it may overshoot by up to one node.
  for (std::size_t i = 0; text.size() < outboundsBudget; ++i) {
    const std::string n = std::to_string(i);
    text += ",\n    { \"tag\": \"node-" + n +
            "\", \"protocol\": \"vmess\", \"settings\": { \"vnext\": [{ \"address\": \"node" + n +
            ".example.org\", \"port\": 8443, \"users\": [{ \"id\": "
            "\"0b5e3a2c-8f1d-4e6b-a7c9-2d3e4f5a6b7c\", \"security\": \"auto\" }] }] }, "
            "\"streamSettings\": { \"network\": \"ws\", \"wsSettings\": { \"path\": \"/ray/" +
            n + "\" } } }";
  }
  text +=
      "\n  ],\n  \"routing\": {\n    \"domainStrategy\": \"AsIs\",\n    \"rules\": [\n"
      "      { \"type\": \"field\", \"ip\": [\"geoip:private\"], \"outboundTag\": \"direct\" }";
  // Rules are added until 400 bytes remain for the last rule and the tail. Odd-numbered rules go
  // direct and even ones through the proxy.
  for (std::size_t i = 0; text.size() + 400 < approximateBytes; ++i) {
    const std::string n = std::to_string(i);
    text += ",\n      { \"type\": \"field\", \"domain\": [\"domain:site" + n +
            ".example\", \"full:www.site" + n + ".example\", \"keyword:s" + n +
            "\"], \"outboundTag\": \"" + (i % 2 ? "direct" : "proxy") + "\" }";
  }
  // Its panel host is the one the large-input test expects after parsing, and its port 10808
  // matches the socks inbound.
  text +=
      "\n    ]\n  },\n  \"norvaneMeta\": { \"panelHost\": \"panel.norvane.example\", "
      "\"bypassSubnets\": [\"192.168.0.0/16\"], \"directDomains\": [\"domain:bank.example\"], "
      "\"shareProxyPorts\": [10808] }\n}\n";
  return text;
}

}  // namespace norvane::test
