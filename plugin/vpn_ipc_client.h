// The plugin's side of the tunnel service: the service's state through the
// Service Control Manager, and ping, start, stop and status requests over
// its pipe, one connection per request.
#pragma once

#include <string>

#include "service/ipc/pipe_protocol.h"

namespace norvane::ipc {

class VpnIpcClient {
 public:
  VpnIpcClient() = delete;

  // The service can be opened for status queries.
  static bool IsServiceInstalled();
  static bool IsServiceRunning();
  // Starts the service when it is stopped; true when it runs on return.
  static bool EnsureServiceRunning(std::string* error);

  static bool Ping(std::string* error);
  static bool Start(const std::string& config, bool proxyOnly, std::string* error);
  // Start after making sure that the service runs and answers: a service
  // whose pipe fails several pings in a row is restarted; a failed start is
  // tried once more.
  static bool StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error);
  static bool Stop(std::string* error);
  static bool QueryStatus(StatusPayload* payload, std::string* error);

 private:
  // One request and its reply; true for a reply that is not a refusal
  // ("ERR:" and its message). A request is sent only to the pipe that the
  // service's own process serves; any other server is taken for an
  // unreachable service.
  static bool SendRequest(Command command, const std::string& payload, std::string* response,
                          std::string* error);
  static bool ParseStatusResponse(const std::string& response, StatusPayload* payload,
                                  std::string* error);
};

}  // namespace norvane::ipc
