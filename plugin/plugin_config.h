// The plugin's side of the configuration text: the blocked applications
// written into it, the SOCKS port read out of it, and a path cut to its
// file name.
#pragma once

#include <flutter/encodable_value.h>

#include <string>

#include "tavilo_export.h"

// The text with "__norvane_blocked_apps" (the file names of the list under
// "blocked_apps" of the arguments) as the first member of its top-level
// object; the text unchanged when there is no name to write or no '{'.
TAVILO_EXPORT std::string EmbedBlockedAppsMeta(const std::string& config,
                                               const flutter::EncodableMap* arguments);

// The port of the configuration's SOCKS inbound, 10807 when none is found
// or the number found is outside 1..65535.
TAVILO_EXPORT unsigned short ExtractSocksPort(const std::string& config);

// What follows the last '\' or '/', or the whole path without either.
TAVILO_EXPORT std::string BasenameExe(const std::string& path);
