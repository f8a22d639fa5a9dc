// Private namespaces on the simulated host, as named mutexes meet them. Not
// part of any interface.
#pragma once

#include <optional>
#include <string>

namespace platform::sim::detail {

// The machine-wide name of an object named "ALIAS\NAME" while this process
// holds a private namespace open under ALIAS; nothing when it holds none.
std::optional<std::wstring> PrivateObjectName(const std::wstring& name);

}  // namespace platform::sim::detail
