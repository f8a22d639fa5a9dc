/*
 * Writes a fixed series of yes/no checks on the tunnel adapter and routes to the tunnel log,
 * between begin and end markers, and then lists every IPv4 default route. The lines appear in the
 * order the checks are called here. Nothing is changed; only the results are logged.
 */
#include "engine/network/connect_diagnostics.h"

#include "engine/network/ip_tables.h"
#include "engine/network/tunnel_interface.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"

namespace norvane {

namespace {

std::string YesNo(bool value) {
  return value ? "yes" : "no";
}

}  // namespace

void LogConnectDiagnostics(const std::string& physicalGateway, const std::string& serverIp) {
  WriteTunnelLog("=== connect diagnostics begin ===");
  WriteTunnelLog("diag: adapter_listed=" + YesNo(IsTunAdapterPresent()));
  WriteTunnelLog(std::string("diag: adapter_ip_") + kTunAddress + "=" + YesNo(HasTunAddress()));
  WriteTunnelLog("diag: default_listed_Norvane=" + YesNo(HasTunDefaultRoute()));
  WriteTunnelLog("diag: default_metric_wins=" + YesNo(IsTunDefaultRouteWinning()));
  // IsBestRouteViaTun writes its own line first.
  const bool bestRouteViaTun = IsBestRouteViaTun();
  WriteTunnelLog("diag: best_route_via_Norvane=" + YesNo(bestRouteViaTun));
  WriteTunnelLog("diag: ipv6_default_present=" + YesNo(HasIpv6DefaultRoute()));
  WriteTunnelLog("diag: physical_gateway=" +
                 (physicalGateway.empty() ? "(empty)" : physicalGateway));
  // With no server address the line is left out, whereas an empty gateway is still logged, as
  // "(empty)".
  if (!serverIp.empty()) WriteTunnelLog("diag: server_bypass_ip=" + serverIp);
  LogDefaultRoutes();
  WriteTunnelLog("=== connect diagnostics end ===");
}

void LogDefaultRoutes() {
  TableRead outcome = TableRead::kRead;
  const ForwardTable table = ForwardTable::Read(&outcome);
  // A failed size query or a failed read each ends with one failure line and no count. A count of
  // 0 is therefore only logged after a successful read.
  if (outcome == TableRead::kSizeQueryFailed) {
    WriteTunnelLog("diag: GetIpForwardTable size failed");
    return;
  }
  if (outcome == TableRead::kReadFailed) {
    WriteTunnelLog("diag: GetIpForwardTable failed");
    return;
  }
  int count = 0;
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    // Only default routes are listed; every other row of the table is skipped and not counted.
    if (!IsDefaultRoute(row)) continue;
    WriteTunnelLog("diag: IPv4 default via " + DottedText(row.dwForwardNextHop) +
                   " if=" + std::to_string(row.dwForwardIfIndex) +
                   " metric=" + std::to_string(row.dwForwardMetric1));
    ++count;
  }
  WriteTunnelLog("diag: IPv4 default route count=" + std::to_string(count));
}

}  // namespace norvane
