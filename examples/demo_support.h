// What the demo programs share: reading their configuration, waiting for a
// session to be ready and for the script's go.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace demo {

bool ReadWholeFile(const std::string& path, std::string* text);
// True once ready() holds, polled every 50 ms; false after the time-out.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds timeout);
// Waits for one line on standard input.
void WaitForGo();

}  // namespace demo
