// The machine-wide mark of a VPN session that has changes applied (routes,
// DNS, the name-resolution policy, WFP filters): a mutex in a private
// namespace whose boundary holds the Administrators SID and whose access
// list admits only SYSTEM and Administrators, held from the start of a
// session until its stop has undone them. A standard user can neither make
// the namespace first nor open it, so the mark can be neither faked nor held
// by one. The service's start-up recovery and the stop of a process that
// runs no session of its own leave alone what a live session in another
// process holds.
#pragma once

#include "platform/handle.h"
#include "platform/sync.h"

namespace norvane {

enum class MarkHold {
  // This process holds the mark, and no other process did.
  kAlone,
  // This process holds the mark beside another process that held it first.
  kShared,
  // The mark could not be made (logged).
  kFailed,
};

class SessionChangesMark {
 public:
  SessionChangesMark() = default;
  ~SessionChangesMark() { Release(); }
  SessionChangesMark(const SessionChangesMark&) = delete;
  SessionChangesMark& operator=(const SessionChangesMark&) = delete;

  MarkHold Hold();
  void Release();
  bool Held() const { return mark_.Holds(); }

 private:
  // Every holder keeps the namespace open too, so that it is in being
  // whenever the mark is.
  platform::UniquePrivateNamespace namespace_;
  platform::UniqueHandle mark_;
};

// Whether a session of another process holds the mark (this process holds
// none). False when the mark cannot be looked for: nothing then keeps a
// clean-up from running.
bool SessionChangesHeldElsewhere();

}  // namespace norvane
