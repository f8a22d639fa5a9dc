// Xray 1.8 and later take an "api" object's "listen" address and open the
// API there themselves; v2ray 4 knows no such member and needs the API as an
// inbound of its own, routed to the API's tag.
#pragma once

#include <string>

// The configuration with such an api turned into v2ray's form: a
// dokodemo-door inbound on the address, tagged as the api, and a first
// routing rule from it to the api. Any other text comes back as it was.
std::string WithApiListenAsInbound(const std::string& config);
