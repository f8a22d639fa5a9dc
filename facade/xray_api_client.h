// Proxy-only mode's client of the Xray statistics API: xray itself, run as a
// command-line client once per query ("api statsquery"), and xray's version
// command.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tunnel_values.h"
#include "facade/xray_command.h"

namespace norvane {

class ProxyService;

class XrayApiClient {
 public:
  // Host and port from "host:port"; the port is 10085 when the text names
  // none or one that cannot be read.
  void Configure(ProxyService* owner, const std::string& apiServer);

  // True when the query ran and answered; the table then holds every counter
  // found. A run that timed out or failed (the API did not answer), or a
  // client without an API address, is false.
  bool QueryStats(CounterTable* out);
  // The first line of the version output, or empty.
  std::string GetVersion();
  // Runs the owner's xray with the arguments; false without an owner, or
  // when its xray is missing or could not be started.
  bool RunXrayApiCommand(const std::string& arguments, std::string* output);

 private:
  bool RunOwnersXray(const std::string& arguments, XrayCommandRun* run);

  std::string host_;
  std::int32_t port_ = kDefaultApiPort;
  ProxyService* owner_ = nullptr;
};

}  // namespace norvane
