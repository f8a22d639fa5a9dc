// An xray.exe that never finishes: whatever it is asked, it says so once and
// then runs until it is killed, as a core hanging on its configuration test
// does.
#include <chrono>
#include <iostream>
#include <thread>

int main() {
  std::cout << "stalled core: working" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
