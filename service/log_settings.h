// What the service refuses to run as SYSTEM for a caller: a configuration
// whose "log" object sends xray's access or error log to a file, which xray
// would write wherever the caller chose with the service's rights.
#pragma once

#include <string>

namespace norvane {

// Empty when the configuration may run in the service; otherwise the
// message for the caller. Keys are matched as xray's Go reader matches
// them (letter case ignored, escapes decoded, every duplicate counted; a
// key under "log" beyond ASCII, which Go would fold by Unicode's rules, is
// refused whole) and
// comments are skipped as xray skips them (//, /* */ and #); a text that
// begins like JSON and cannot be read that way is refused, since what xray
// would make of it cannot be told. Anything else is left to the engine's
// own check.
std::string RefusalOfServiceConfig(const std::string& config);

}  // namespace norvane
