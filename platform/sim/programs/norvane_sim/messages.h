// norvane-sim's messages and exit codes, shared by its commands.
#pragma once

#include <iostream>
#include <string>

// A command given wrongly: exit code 2.
inline int Usage(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n";
  return 2;
}

// A command that could not do its work: exit code 1.
inline int Failure(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n";
  return 1;
}
