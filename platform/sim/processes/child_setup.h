// What a child gets from its start: its environment, its standard handles
// and exec's arguments. Not part of any interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "program_search.h"
#include "sim_internal.h"

namespace platform::sim::detail {

// A child's command line in both forms it can read: its GetCommandLineA and
// argv (the ANSI code page's text) and its GetCommandLineW.
struct CommandLine {
  std::string ansi;
  std::wstring wide;
};

// Whether the child's console window is "hidden" or "shown".
std::string WindowState(std::uint32_t creationFlags, const StartupInfo& startupInfo);
// The child's environment: the block's variables, or ours, and the sim's.
std::vector<std::string> ChildEnvironment(const char* block, const CommandLine& commandLine,
                                          const Program& program, const std::string& window);

// The descriptors the child gets as 0, 1 and 2 (-1: it keeps ours).
struct StdPlan {
  int fds[3] = {-1, -1, -1};
  // Keeps the pipe ends open until the child holds its own copies.
  std::vector<std::shared_ptr<PipeEnd>> pipes;
};

StdPlan PlanStdHandles(bool inheritHandles, std::uint32_t creationFlags,
                       const StartupInfo& startupInfo, int devNull);

// Whether a child started with handle inheritance gets the descriptor.
bool IsInheritable(int fd);

// The descriptors a child keeps beside its standard handles.
struct InheritedDescriptors {
  // Every inheritable one, as handle inheritance without a handle list
  // gives.
  bool all = false;
  // Otherwise these, sorted: those of the handle list.
  std::vector<int> listed;
};

// None without handle inheritance. With it and a handle list those of the
// list, each of which must be an inheritable handle (ERROR_INVALID_HANDLE
// for one that names nothing, ERROR_INVALID_PARAMETER for another); nothing,
// with the last error set, otherwise.
std::optional<InheritedDescriptors> PlanInheritance(bool inheritHandles,
                                                    const StartupInfo& startupInfo);

// What the forked child needs to exec its program, prepared before the fork.
struct ExecArguments {
  const char* program;
  const char* folder;
  std::vector<char*> argv;
  std::vector<char*> envp;
  InheritedDescriptors inherited;
  // CREATE_NEW_PROCESS_GROUP: the child leads a group of its own, which the
  // console's CTRL+C does not reach.
  bool newProcessGroup;
};

// The strings' pointers, ended with nullptr, as exec takes them.
std::vector<char*> Pointers(std::vector<std::string>& strings);

}  // namespace platform::sim::detail
