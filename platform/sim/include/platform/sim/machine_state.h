// Machine-wide state of the simulated host: named areas (adapters, routes,
// ...), each a text file under <root>/machine/state, read and written under
// one machine-wide file lock so that every process of the machine sees the
// same state.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::sim {

class MachineState {
 public:
  // Area names are made of letters, digits, '-' and '_'.
  static bool IsAreaName(const std::string& area);

  // The area's text; empty when the area holds nothing yet.
  static std::string Read(const std::string& area);

  // Replaces the area's text with change(current text) in one step: no other
  // process reads or changes the machine's state in between. False when the
  // name is not an area name or the state cannot be stored.
  static bool Update(const std::string& area,
                     const std::function<std::string(const std::string&)>& change);

  // Names of the areas that hold state, sorted.
  static std::vector<std::string> Areas();
};

}  // namespace platform::sim
