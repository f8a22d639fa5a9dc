#include "engine/process/launcher.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "engine/process/command_line.h"
#include "platform/console.h"
#include "platform/job.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace norvane {

namespace {

constexpr std::uint32_t kResumeFailed = static_cast<std::uint32_t>(-1);

// One output pipe of a child: an inheritable write end for the child and a
// read end that stays with this process.
struct OutputPipe {
  platform::UniqueHandle readEnd;
  platform::UniqueHandle writeEnd;

  bool Create() {
    platform::Handle read = nullptr;
    platform::Handle write = nullptr;
    if (!platform::CreatePipe(&read, &write, true)) return false;
    readEnd.Reset(read);
    writeEnd.Reset(write);
    platform::SetHandleInheritable(read, false);
    return true;
  }
  // The write end, or without a pipe this process's own handle.
  platform::Handle ChildEnd(std::uint32_t ownDevice) const {
    return writeEnd.Holds() ? writeEnd.Get() : platform::GetStdHandle(ownDevice);
  }
};

struct ChildPipes {
  OutputPipe out;
  OutputPipe err;
};

bool IsInheritable(platform::Handle handle) {
  std::uint32_t flags = 0;
  return platform::HoldsHandle(handle) && platform::GetHandleInformation(handle, &flags) &&
         (flags & platform::kHandleFlagInherit) != 0;
}

// The standard handles that can reach the child, each once. A handle that is
// not inheritable would not reach it without the list either.
std::vector<platform::Handle> InheritedHandles(const platform::StartupInfo& startup) {
  std::vector<platform::Handle> handles;
  for (const platform::Handle handle : {startup.stdInput, startup.stdOutput, startup.stdError}) {
    if (IsInheritable(handle) &&
        std::find(handles.begin(), handles.end(), handle) == handles.end()) {
      handles.push_back(handle);
    }
  }
  return handles;
}

// Points the child's standard handles at the pipes; false when a merged
// pipe cannot be made.
bool RedirectOutput(const ChildLaunch& launch, ChildPipes* pipes, platform::StartupInfo* startup) {
  if (launch.output == ChildOutput::kNotRedirected) return true;
  startup->flags |= platform::kStartfUseStdHandles;
  if (launch.output == ChildOutput::kMergedPipe) {
    if (!pipes->out.Create()) return false;
    startup->stdOutput = pipes->out.writeEnd.Get();
    startup->stdError = pipes->out.writeEnd.Get();
  } else {
    if (!pipes->out.Create()) std::cerr << launch.stdoutPipeFailed << std::endl;
    if (!pipes->err.Create()) std::cerr << launch.stderrPipeFailed << std::endl;
    startup->stdInput = platform::GetStdHandle(platform::kStdInputHandle);
    startup->stdOutput = pipes->out.ChildEnd(platform::kStdOutputHandle);
    startup->stdError = pipes->err.ChildEnd(platform::kStdErrorHandle);
  }
  startup->inheritedHandles = InheritedHandles(*startup);
  return true;
}

// A job that ends its processes with its last handle; empty when Windows
// will not make one.
platform::UniqueHandle KillOnCloseJob() {
  platform::UniqueHandle job(platform::CreateJobObjectW());
  platform::JobObjectExtendedLimitInformation limits;
  limits.BasicLimitInformation.LimitFlags = platform::kJobObjectLimitKillOnJobClose;
  if (job.Holds() && !platform::SetInformationJobObject(job.Get(), limits)) job.Reset();
  return job;
}

bool CreateProcess(const ChildLaunch& launch, bool inheritHandles, std::uint32_t creationFlags,
                   const platform::StartupInfo& startup, platform::ProcessInformation* created) {
  if (!launch.program.empty()) {
    std::vector<wchar_t> line = WritableWideCommandLine(launch.commandLine);
    return platform::CreateProcessW(launch.program.c_str(), line.data(), inheritHandles,
                                    creationFlags, startup, created);
  }
  std::vector<char> line = WritableCommandLine(launch.commandLine);
  const std::string folder = platform::WideToAnsi(launch.folder);
  return platform::CreateProcessA(nullptr, line.data(), inheritHandles, creationFlags, nullptr,
                                  launch.folder.empty() ? nullptr : folder.c_str(), startup,
                                  created);
}

LaunchedChild Failed(std::uint32_t error) {
  LaunchedChild child;
  child.error = error;
  return child;
}

}  // namespace

LaunchedChild LaunchChild(const ChildLaunch& launch) {
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  ChildPipes pipes;
  if (!RedirectOutput(launch, &pipes, &startup)) return Failed(platform::GetLastError());

  platform::UniqueHandle job = launch.ownJob ? KillOnCloseJob() : platform::UniqueHandle();
  // Suspended until it is in the job, so that nothing it starts escapes.
  const bool suspended = job.Holds();
  const std::uint32_t creationFlags =
      platform::kCreateNoWindow | (suspended ? platform::kCreateSuspended : 0) |
      (launch.newProcessGroup ? platform::kCreateNewProcessGroup : 0);
  platform::ProcessInformation created;
  if (!CreateProcess(launch, !startup.inheritedHandles.empty(), creationFlags, startup, &created)) {
    return Failed(platform::GetLastError());
  }
  LaunchedChild child;
  child.process.Reset(created.process);
  child.thread.Reset(created.thread);
  child.processId = created.processId;
  if (suspended) {
    if (!platform::AssignProcessToJobObject(job.Get(), created.process)) job.Reset();
    if (platform::ResumeThread(created.thread) == kResumeFailed) {
      const std::uint32_t error = platform::GetLastError();
      platform::TerminateProcess(created.process, 1);
      return Failed(error);
    }
  }
  child.started = true;
  child.stdoutRead = std::move(pipes.out.readEnd);
  child.stderrRead = std::move(pipes.err.readEnd);
  child.job = std::move(job);
  return child;
}

}  // namespace norvane
