// Stream sockets in Linux's abstract namespace that the processes of one
// simulated machine meet at: the name carries the machine, so machines never
// meet, and a socket goes with its process. Not part of any interface.
#pragma once

#include <string_view>

namespace platform::sim::detail {

// A listening socket (close-on-exec) at the machine's name; -1 with errno.
int ListenAtMachineName(std::string_view name, int backlog);
// A connected socket (close-on-exec) to the machine's name; -1 with errno.
int ConnectToMachineName(std::string_view name);

}  // namespace platform::sim::detail
