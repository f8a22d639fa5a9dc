// A process as this process's handles see it, and how its end is learnt.
// Not part of any interface.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/sim/state.h"

namespace platform::sim::detail {

// Shared by the process handle and the thread handle of one child.
struct ProcessRecord {
  ProcessRecord(const Owner& process, int processPidfd, bool ourChild, bool holdsRow,
                std::wstring imagePath)
      : owner(process),
        pidfd(processPidfd),
        child(ourChild),
        holder(holdsRow),
        image(std::move(imagePath)) {}
  // Hands an unfinished child to the reaper, and takes this process off the
  // row's holders.
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;

  const Owner owner;
  // -1 where the kernel offers no pidfd; waits then poll.
  const int pidfd;
  // Started by this process, which reaps it.
  const bool child;
  // Counted among the holders in the process's row.
  const bool holder;
  const std::wstring image;
  std::mutex mutex;
  bool ended = false;
  std::uint32_t exitCode = 0;
  // A child created suspended, until its thread is resumed: lets it run its
  // program. Dropped with the record, it ends the child.
  std::function<void()> resume;
};

// Whether the process has ended, its exit code then in the record; the
// record's mutex is held by the caller.
bool EndedLocked(ProcessRecord& record);
// WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT when the time ran
// out first.
std::uint32_t WaitForProcess(ProcessRecord& record, std::uint32_t milliseconds);
// Reaps the children whose every handle was closed before they ended and
// that have ended since.
void ReapAbandonedChildren();

}  // namespace platform::sim::detail
