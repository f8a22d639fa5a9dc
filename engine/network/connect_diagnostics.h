// The block of routing state the tunnel log gets when a connect reaches its
// verdict. It reads the tables line by line and changes nothing.
#pragma once

#include <string>

namespace norvane {

// Either text may be empty.
void LogConnectDiagnostics(const std::string& physicalGateway, const std::string& serverIp);

// Every IPv4 default route with its interface and metric, then their count.
void LogDefaultRoutes();

}  // namespace norvane
