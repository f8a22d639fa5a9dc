// Reading the tunnel log back in tests.
#pragma once

#include <string>

#include "tests/support/test_machine.h"

namespace norvane::test {

// The log with each "YYYY-MM-DD hh:mm:ss " stamp replaced by "@ ", so that
// tests compare the rest exactly; a line without a well-formed stamp is
// shown with a leading "?".
std::string Unstamped(const std::string& log);

// Unstamped(contents of C:\ProgramData\Norvane\logs\tunnel.log).
std::string TunnelLogLines(const TestMachine& machine);

}  // namespace norvane::test
