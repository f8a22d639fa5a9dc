// A process of the simulated machine for the state tests:
//   sim_state_child count N            adds one to the test counter, N times
//   sim_state_child count-until-gone   adds one until the machine is deleted,
//                                      then tries to store state once more
//   sim_state_child lease NAME         takes a lease, prints its owner and ends
//   sim_state_child fault CALL SUBJECT prints the injected error, or "none"
//   sim_state_child start-while-held   one thread holds the machine lock for
//                                      ever while another starts cmd.exe
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "tests/platform/sim_state_documents.h"

namespace {

using norvane::test::Counter;
using norvane::test::Leases;
using platform::sim::Transaction;

std::uint32_t AddOne() {
  return platform::sim::Transact([](Transaction& transaction) {
    ++transaction.Get<Counter>().value;
    return platform::sim::kTransactionSucceeded;
  });
}

int Count(int times) {
  for (int i = 0; i < times; ++i) {
    if (AddOne() != platform::sim::kTransactionSucceeded) return 1;
  }
  return 0;
}

int CountUntilGone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // While the machine is being deleted a change may fail otherwise; only a
  // machine whose folder is gone reports it is not there.
  while (AddOne() != platform::kErrorPathNotFound) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
  }
  platform::sim::FaultRule rule;
  rule.call = "CreateProcessA";
  const bool stored = platform::sim::AddFaultRule(rule) || platform::sim::SetClock(0) ||
                      AddOne() != platform::kErrorPathNotFound;
  return stored ? 1 : 0;
}

int Lease(const std::string& name) {
  const platform::sim::Owner owner = platform::sim::CurrentOwner();
  const std::uint32_t result = platform::sim::Transact([&](Transaction& transaction) {
    transaction.Get<Leases>().leases.push_back({name, owner});
    return platform::sim::kTransactionSucceeded;
  });
  std::cout << platform::sim::FormatOwner(owner) << std::flush;
  return result == platform::sim::kTransactionSucceeded ? 0 : 1;
}

int Fault(const std::string& call, const std::string& subject) {
  const auto error = platform::sim::InjectedFault(call, subject);
  std::cout << (error ? std::to_string(*error) : "none") << std::flush;
  return 0;
}

// Never returns: the test kills this process while its child waits for the
// row that the held lock keeps it from getting.
int StartWhileHeld() {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  std::thread holder([&] {
    platform::sim::Transact([&](Transaction&) -> std::uint32_t {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        held = true;
      }
      changed.notify_all();
      for (;;) ::pause();
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
  std::string line = "cmd.exe /C exit 0";
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  platform::ProcessInformation child;
  platform::CreateProcessA(interpreter.c_str(), writable.data(), false, platform::kCreateNoWindow,
                           nullptr, nullptr, platform::StartupInfo{}, &child);
  holder.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "count" && argc == 3) return Count(std::stoi(argv[2]));
  if (command == "count-until-gone" && argc == 2) return CountUntilGone();
  if (command == "lease" && argc == 3) return Lease(argv[2]);
  if (command == "fault" && argc == 4) return Fault(argv[2], argv[3]);
  if (command == "start-while-held" && argc == 2) return StartWhileHeld();
  return 2;
}
