// Adds one to the number in a machine-state area, COUNT times:
//   machine_state_child AREA COUNT
#include <string>

#include "platform/sim/machine_state.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string area = argv[1];
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const bool stored = platform::sim::MachineState::Update(area, [](const std::string& text) {
      return std::to_string((text.empty() ? 0 : std::stoi(text)) + 1);
    });
    if (!stored) return 1;
  }
  return 0;
}
