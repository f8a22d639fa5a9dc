// The machine's process table: one row for every process of the simulated
// machine, written by CreateProcessA before the child's program runs (or by
// a process the sim did not start, the first time it needs its row).
//
// As Windows keeps a process object, a row outlives its process while a
// process holds a handle to it, through which the exit code can still be
// read; the exit code is kept in the row, whoever ended the process:
// ExitProcess records its full code, TerminateProcess (from any process) the
// code it was given, the parent's reap what Linux reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/identity.h"
#include "platform/sim/state.h"

namespace platform::sim {

struct ProcessRow {
  // The process, its id with its start time; an exec keeps both.
  Owner process;
  // The process that started it, or for a process the sim did not start,
  // its Linux parent.
  Owner parent;
  // The Windows path of its program, as CreateProcessA found it.
  std::wstring image;
  Identity identity;
  // False once the process has ended, exitCode then holds its code.
  bool running = true;
  std::uint32_t exitCode = 0;
  // The code of the first TerminateProcess that reached it while it ran.
  std::optional<std::uint32_t> terminateCode;
  // The processes holding handles to it, one entry for each object of
  // theirs (a process and thread handle pair from CreateProcessA is one).
  std::vector<Owner> holders;
  // The jobs it belongs to: those it was put into and those of the process
  // that started it.
  std::vector<std::string> jobs;
  bool operator==(const ProcessRow&) const = default;
};

struct ProcessTable {
  static constexpr char kName[] = "processes";
  static constexpr int kVersion = 3;
  // In the order the processes registered.
  std::vector<ProcessRow> rows;

  // One line per row, its values escaped where they hold blanks:
  //   process id=PID/START parent=PID/START identity=user running=yes exit=0
  //           terminate=- holders=PID/START,PID/START jobs=PID/START#1
  //           image=C:\Program%20Files\x.exe
  // (on one line); terminate holds a code once a TerminateProcess reached it,
  // holders is "-" when no process holds a handle, jobs the ids of its jobs,
  // separated by commas.
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  // A process that has ended goes once no live process holds a handle to it.
  bool SweepDeadOwners();

  ProcessRow* Find(const Owner& process);
  // The row of the process with this id that still runs.
  ProcessRow* FindRunning(std::uint32_t pid);
  bool operator==(const ProcessTable&) const = default;
};

// Ends every process of the job that still runs, as the close of a
// kill-on-close job's last handle does (exit code 1).
void EndJobProcesses(const std::string& job);

}  // namespace platform::sim
