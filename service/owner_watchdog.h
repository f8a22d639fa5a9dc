// The owner of the tunnel: the process whose start the service last
// accepted. A watchdog checks every 3 s whether it has ended, and stops the
// engine when it has and no newer start named another owner meanwhile, so
// that no tunnel stays up without its application.
#pragma once

#include <atomic>

#include "platform/handle.h"

namespace norvane {

// Names the caller of an accepted start as the owner (a duplicate of its
// handle); the previous owner is let go.
void RegisterOwner(platform::Handle caller);
// After every stop request: no owner.
void ClearOwner();

// Starts the watchdog thread, once per process, detached; it ends at its
// first check after *stopFlag is set.
void StartOwnerWatchdogOnce(const std::atomic<bool>* stopFlag);

// The watchdog thread's body: a check every 3 s until *stopFlag is set.
void OwnerWatchdogThreadProc(const std::atomic<bool>* stopFlag);

}  // namespace norvane
