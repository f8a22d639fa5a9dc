// The machine-wide mark of a VPN session that has changes applied (routes,
// DNS, the name-resolution policy, WFP filters): the named mutex
// "Global\NorvaneSessionChanges", held from the start of a session until
// its stop has undone them. The service's start-up recovery and the stop of
// a process that runs no session of its own leave alone what a live session
// in another process holds.
#pragma once

#include "platform/handle.h"

namespace norvane {

class SessionChangesMark {
 public:
  SessionChangesMark() = default;
  ~SessionChangesMark() { Release(); }
  SessionChangesMark(const SessionChangesMark&) = delete;
  SessionChangesMark& operator=(const SessionChangesMark&) = delete;

  // Holds the mark for this process's session; false, logged, when it
  // cannot be made (the session runs all the same).
  bool Hold();
  void Release();
  bool Held() const { return handle_ != nullptr; }

 private:
  platform::Handle handle_ = nullptr;
};

// Whether a session of another process holds the mark (this process holds
// none).
bool SessionChangesHeldElsewhere();

}  // namespace norvane
