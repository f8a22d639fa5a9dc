// What tests do to a simulated machine beyond its files: run as another
// identity, make calls fail, and compare the machine's whole state before and
// after. Linux only: on Windows the machine is the real one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sim/faults.h"
#include "platform/sim/identity.h"

namespace norvane::test {

// Runs the test process (and the processes it starts) as another identity
// until the scope ends.
class RunAs {
 public:
  explicit RunAs(const platform::sim::Identity& identity);
  ~RunAs();
  RunAs(const RunAs&) = delete;
  RunAs& operator=(const RunAs&) = delete;

 private:
  platform::sim::Identity previous_;
};

// Adds a fault rule to the machine; fails the test when it cannot be stored.
void AddFault(const platform::sim::FaultRule& rule);

// Every stored state document of the machine, by name.
using MachineSnapshot = std::map<std::string, std::string>;
MachineSnapshot TakeSnapshot();

// What changed between two snapshots, a line per added or removed document
// line ("+ network: ..." / "- network: ..."), leaving out the named
// documents; empty when the two are equal.
std::string DiffSnapshots(const MachineSnapshot& before, const MachineSnapshot& after,
                          const std::vector<std::string>& ignoredDocuments = {"processes"});

// Ends every process of the machine that still runs, but the caller.
void EndMachineProcesses();

}  // namespace norvane::test
