/*
 * Helpers the demo programs share: a binary whole-file read, a steady-clock polling wait, and a
 * blocking one-line read.
 */
#include "examples/demo_support.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace demo {

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    // The deadline is checked only after a failed poll, so ready() runs at least once even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void WaitForGo() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace demo
