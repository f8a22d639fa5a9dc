// The libraries the sim implements, by name. Not part of any interface.
#pragma once

#include <string_view>

#include "platform/module.h"

namespace platform::sim::detail {

// A library's exports: the function for a name, or null.
using ExportLookup = FarProc (*)(std::string_view name);

struct SimLibrary {
  const char* name;
  ExportLookup exports;
};

// Wintun on the machine's devices and network (devices/wintun.cpp).
FarProc WintunExport(std::string_view name);
// The DNS client's library (network/dns_client.cpp).
FarProc DnsapiExport(std::string_view name);

inline constexpr SimLibrary kSimLibraries[] = {
    {"wintun", &WintunExport},
    {"dnsapi", &DnsapiExport},
};

}  // namespace platform::sim::detail
