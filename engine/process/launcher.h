// The one way the engine starts a child program. It builds what the process
// creation needs (the command line's writable copy, the start-up
// information with its hidden window, the output pipes, the list of handles
// the child inherits, the working folder and, when asked, a job for the
// child's tree) and hands back an owner of everything it made.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace norvane {

// Where a child's standard output and standard error go.
enum class ChildOutput {
  // Not redirected; the child inherits no handle.
  kNotRedirected,
  // Each to a pipe of its own, the child's standard input being ours. A pipe
  // that cannot be made is reported with its message, and that stream then
  // goes to this process's own handle.
  kSeparatePipes,
  // Both to one pipe, without standard input. The child is not started
  // without the pipe.
  kMergedPipe,
};

struct ChildLaunch {
  // With no program, the command line in the ANSI code page, started with
  // CreateProcessA; with one, the command line in UTF-8, started with
  // CreateProcessW and that program.
  std::string commandLine;
  std::wstring program;
  // The child's current folder (CreateProcessA only); empty for ours.
  std::wstring folder;
  ChildOutput output = ChildOutput::kNotRedirected;
  // Written to standard error when that pipe of kSeparatePipes cannot be
  // made.
  const char* stdoutPipeFailed = "";
  const char* stderrPipeFailed = "";
  // Starts the child suspended, puts it into a job of its own that ends
  // every process in it when the job's last handle is closed, and lets it
  // run. Without a job (one that cannot be made or joined) the child runs
  // all the same.
  bool ownJob = false;
  // CREATE_NEW_PROCESS_GROUP: the console's CTRL+C does not reach the child.
  bool newProcessGroup = false;
};

// A started child, or the error of a start that failed.
struct LaunchedChild {
  bool started = false;
  // GetLastError of the failed start.
  std::uint32_t error = 0;
  std::uint32_t processId = 0;
  platform::UniqueHandle process;
  platform::UniqueHandle thread;
  // The read ends of its pipes; a merged pipe's is stdoutRead.
  platform::UniqueHandle stdoutRead;
  platform::UniqueHandle stderrRead;
  // Closing it ends the child and everything it started.
  platform::UniqueHandle job;
};

// The child inherits exactly the handles it is given as standard handles,
// none that this process holds for anything else.
LaunchedChild LaunchChild(const ChildLaunch& launch);

}  // namespace norvane
