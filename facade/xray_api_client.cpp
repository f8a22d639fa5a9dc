/*
 * Lets proxy-only mode query xray through the owning ProxyService's own binary: Configure stores
 * the owner and the API address, then each query finds the owner's xray, runs it once through
 * RunXrayCommand and reads what it printed. QueryStats, GetVersion and RunXrayApiCommand all go
 * through RunOwnersXray, so an unset owner or a missing binary makes each of them answer false or
 * empty.
 */
#include "facade/xray_api_client.h"

#include <limits>

#include "engine/windows_paths.h"
#include "facade/proxy_config.h"
#include "facade/proxy_service.h"

namespace norvane {

void XrayApiClient::Configure(ProxyService* owner, const std::string& apiServer) {
  owner_ = owner;
  const std::size_t colon = apiServer.find(':');
  // Without a colon, substr(0, npos) keeps the whole text as the host and the port keeps its
  // default.
  host_ = apiServer.substr(0, colon);
  port_ = kDefaultApiPort;
  if (colon == std::string::npos) return;
  const std::optional<std::int64_t> port =
      LeadingInteger(std::string_view(apiServer).substr(colon + 1));
  if (port && *port >= std::numeric_limits<std::int32_t>::min() &&
      *port <= std::numeric_limits<std::int32_t>::max()) {
    port_ = static_cast<std::int32_t>(*port);
  }
}

bool XrayApiClient::RunOwnersXray(const std::string& arguments, XrayCommandRun* run) {
  if (owner_ == nullptr) return false;
  const std::wstring xrayPath = owner_->XrayPath();
  if (xrayPath.empty() || !PathExists(xrayPath)) return false;
  *run = RunXrayCommand(xrayPath, arguments);
  return run->started;
}

bool XrayApiClient::RunXrayApiCommand(const std::string& arguments, std::string* output) {
  XrayCommandRun run;
  if (!RunOwnersXray(arguments, &run)) return false;
  *output = std::move(run.output);
  return true;
}

bool XrayApiClient::QueryStats(CounterTable* out) {
  if (owner_ == nullptr || host_.empty()) return false;
  XrayCommandRun run;
  if (!RunOwnersXray("api statsquery -s " + host_ + ":" + std::to_string(port_) + " -pattern \"\"",
                     &run) ||
      run.exitCode != 0u) {
    return false;
  }
  *out = ParseStatsOutput(run.output);
  return true;
}

std::string XrayApiClient::GetVersion() {
  std::string output;
  if (!RunXrayApiCommand("version", &output)) return {};
  // With no newline, find returns npos and the whole output is kept.
  return output.substr(0, output.find('\n'));
}

}  // namespace norvane
