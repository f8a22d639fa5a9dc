// One short run of xray with its output captured, as the statistics poller
// needs it.
#pragma once

#include <string>

namespace norvane {

// Runs "<xrayPath>" with the arguments, waits at most 800 ms (killing it with
// exit code 1 after that), then collects what the pipe holds into *output.
// Returns false when xrayPath is empty or xray could not be started (output
// untouched) and when the wait timed out (output holds what was printed).
bool RunXrayCapturedProcess(const std::wstring& xrayPath, const std::string& arguments,
                            std::string* output);

}  // namespace norvane
