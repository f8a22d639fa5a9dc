// Pieces the simulated host's units share. Not part of any interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/handle.h"
#include "platform/sim/identity.h"
#include "platform/sim/state.h"

namespace platform::sim::detail {

// What CreateProcessA and CreateProcessW tell a child about its start, in
// its environment: its command line in the ANSI code page, the same line in
// UTF-8 as the child's GetCommandLineW gives it, its image and its window.
inline constexpr char kCommandLineVariable[] = "NORVANE_SIM_CMDLINE";
inline constexpr char kWideCommandLineVariable[] = "NORVANE_SIM_CMDLINE_W";
inline constexpr char kImageVariable[] = "NORVANE_SIM_IMAGE";
inline constexpr char kWindowVariable[] = "NORVANE_SIM_WINDOW";

// Windows error codes the sim reports beyond those of platform/handle.h.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorNoData = 232;

void SetLastError(std::uint32_t error);
// The Windows error code closest to a Linux errno value.
std::uint32_t ErrorFromErrno(int error);
// Sets the last error from errno and returns false, for failure paths.
bool FailFromErrno();
bool Fail(std::uint32_t error);

// A pipe end or an open file: owns the file descriptor, closed when the last
// user is done, so a handle closed on one thread never pulls the descriptor
// away from a read still running on another.
struct PipeEnd {
  explicit PipeEnd(int descriptor) : fd(descriptor) {}
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  const int fd;
};

// Shared by the process handle and the thread handle of one child.
struct ProcessRecord;
// The processes a Toolhelp snapshot took, and how far it has been walked.
struct ProcessSnapshot;
// One end of a named pipe: a server's instance or a client's open.
struct NamedPipeEnd;
struct EventObject;
// A job object: its id in the process table and its limits.
struct JobRecord;

struct KernelObject {
  // kOwnThread: a thread of this process (kThread is a child's main thread).
  enum class Kind {
    kProcess,
    kThread,
    kPipe,
    kFile,
    kSnapshot,
    kToken,
    kJob,
    kNamedPipe,
    kEvent,
    kOwnThread,
    kMutex
  };
  Kind kind = Kind::kPipe;
  // The rights of a process, thread, token or file handle.
  std::uint32_t access = 0;
  std::shared_ptr<ProcessRecord> process;
  // A pipe's or a file's descriptor; a named mutex's lock file.
  std::shared_ptr<PipeEnd> pipe;
  std::shared_ptr<ProcessSnapshot> snapshot;
  std::shared_ptr<JobRecord> job;
  // A token's: the identity of its process when it was opened.
  Identity identity;
  std::shared_ptr<NamedPipeEnd> namedPipe;
  std::shared_ptr<EventObject> event;
  // An own thread's Linux thread id.
  std::uint32_t threadId = 0;
};

Handle AddHandle(KernelObject object);
// The object behind a handle; without one, the last error is
// kErrorInvalidHandle.
std::optional<KernelObject> LookupHandle(Handle handle);
std::shared_ptr<PipeEnd> LookupPipe(Handle handle);
// The descriptor of a pipe or a file handle, which ReadFile and WriteFile
// take; *file tells which.
std::shared_ptr<PipeEnd> LookupDescriptor(Handle handle, bool* file);

// What Linux shows of a process in /proc/<pid>/stat.
struct LinuxProcessState {
  // Its id with its start time in clock ticks after boot.
  Owner owner;
  // Its state letter: 'Z' for a zombie, 'X' while it is being removed.
  char state = '?';
  // For a zombie, its end in waitpid's form (0 where Linux does not say).
  int waitStatus = 0;
  bool Zombie() const { return state == 'Z'; }
};
std::optional<LinuxProcessState> ReadLinuxProcessState(std::uint32_t pid);

// Held while the process's environment changes or is copied for a child.
std::mutex& EnvironmentMutex();

// <root>/machine/clock: the stopped machine clock, when set.
std::filesystem::path ClockFile();

// The id `init` gave the machine at the root, which a machine made again
// there does not share; empty when the machine has none.
std::string MachineId();

// The Windows path of the running program (empty, with the last error set,
// when the host cannot say).
std::wstring OwnImagePath();

}  // namespace platform::sim::detail
