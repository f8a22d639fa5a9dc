// What the adapter needs from the Linux host it runs on.
#pragma once

#include <string>
#include <vector>

namespace xray_adapter {

struct CapturedRun {
  bool started = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end, collecting both output streams.
CapturedRun RunCaptured(const std::vector<std::string>& argv);

// Replaces this process with the program, so the caller's process id becomes
// the program's. Returns only on failure.
void ExecProgram(const std::vector<std::string>& argv);

// True when a TCP connection to host:port is accepted within the time.
bool CanConnect(const std::string& host, const std::string& port, int timeoutMs,
                std::string* reason);

// The folder of the running executable, with symbolic links resolved.
std::string ExecutableDirectory();

void SetEnvironment(const std::string& name, const std::string& value);
// Empty when unset.
std::string GetEnvironment(const std::string& name);

// The whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A path ("/proc/self/fd/N") to a file in this process's memory holding the
// bytes, which the program this process executes can open as well; empty on
// failure.
std::string MemoryFilePath(const std::string& bytes);

// A Windows path given on the simulated host as the Linux path it stands for;
// any other path as it is.
std::string LocalPath(const std::string& path);

}  // namespace xray_adapter
