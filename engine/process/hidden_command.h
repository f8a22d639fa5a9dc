// Windows command-line tools run through the command interpreter, windowless.
#pragma once

#include <cstdint>
#include <string>

namespace norvane {

// Runs "cmd.exe /C <command>" without a window, waits at most timeoutMs and
// returns true only for exit code 0. A timed-out command is terminated. When
// logExitCode is set, a non-zero exit code is written to the tunnel log.
bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logExitCode);

}  // namespace norvane
