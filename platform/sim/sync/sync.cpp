// Events, thread handles, DuplicateHandle and CancelSynchronousIo on the
// simulated host. Events are unnamed and live in their process. A handle
// duplicated here names the same object as its source, with at most the
// source's access: the sim grants no more access through a duplicate.
#include "platform/sync.h"

#include <chrono>

#include "cancellable_wait.h"
#include "events.h"
#include "platform/process.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::KernelObject;

// GetCurrentThread(): (HANDLE)-2, as on Windows.
const Handle kCurrentThread = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-2));
// Access given to a duplicate of the kCurrentThread pseudo-handle under kDuplicateSameAccess. The
// pseudo-handle has no entry in the handle table, so there is no source access to copy.
constexpr std::uint32_t kThreadAllAccess = 0x001FFFFF;

// Returns null both for a handle that is not in the table and for one that names some other kind
// of object. Callers therefore report one error for both cases.
std::shared_ptr<sim::detail::EventObject> LookupEvent(Handle handle) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object || object->kind != KernelObject::Kind::kEvent) return nullptr;
  return object->event;
}

}  // namespace

namespace sim::detail {

// Returns nullopt when the handle names no event, so the caller can try other kinds of object.
// Otherwise it blocks on the event's condition variable, under the event's mutex, until the event
// is signalled or the time runs out.
std::optional<std::uint32_t> WaitForEventHandle(Handle handle, std::uint32_t milliseconds) {
  const std::shared_ptr<EventObject> event = LookupEvent(handle);
  if (!event) return std::nullopt;
  std::unique_lock<std::mutex> lock(event->mutex);
  const auto signalled = [&] { return event->signalled; };
  // Only kInfinite waits with no deadline. Any other value, zero included, goes through the
  // predicate form of wait_for. That form checks the state first, so 0 polls once and returns.
  if (milliseconds == kInfinite) {
    event->changed.wait(lock, signalled);
  } else if (!event->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
    return kWaitTimeout;
  }
  // This runs while the lock is still held. When notify_all wakes several waiters on an auto-reset
  // event, only the first to get here sees it signalled and clears it; the others find the
  // predicate false and keep waiting. A manual-reset event stays set for all of them.
  if (!event->manualReset) event->signalled = false;
  return kWaitObject0;
}

}  // namespace sim::detail

// The handle table gets the object; the event itself is a shared_ptr, so every handle later
// duplicated from this one reaches the same event.
Handle CreateEventW(bool manualReset, bool initialState) {
  KernelObject object;
  object.kind = KernelObject::Kind::kEvent;
  object.event = std::make_shared<sim::detail::EventObject>(manualReset, initialState);
  return sim::detail::AddHandle(std::move(object));
}

bool SetEvent(Handle event) {
  const std::shared_ptr<sim::detail::EventObject> found = LookupEvent(event);
  if (!found) return Fail(kErrorInvalidHandle);
  {
    const std::lock_guard<std::mutex> lock(found->mutex);
    found->signalled = true;
  }
  // The notify comes after the lock is released. It uses notify_all so that a manual-reset event
  // releases every waiter, while an auto-reset one is claimed by whichever waiter relocks first.
  found->changed.notify_all();
  return true;
}

Handle GetCurrentThread() {
  return kCurrentThread;
}

bool DuplicateHandle(Handle sourceProcess, Handle sourceHandle, Handle targetProcess,
                     Handle* targetHandle, std::uint32_t desiredAccess, bool /*inheritHandle*/,
                     std::uint32_t options) {
  if (targetHandle == nullptr) return Fail(kErrorInvalidParameter);
  // Handles move between processes only on Windows.
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    return Fail(kErrorInvalidParameter);
  }
  // With kDuplicateSameAccess, desiredAccess is ignored. Without it, the duplicate gets exactly
  // desiredAccess, which must lie within the source's access.
  const bool sameAccess = (options & kDuplicateSameAccess) != 0;
  KernelObject copy;
  // The pseudo-handle is turned into a real kOwnThread entry that holds the calling thread's id. A
  // duplicate made on one thread keeps naming that thread even when another thread uses it.
  if (sourceHandle == kCurrentThread) {
    copy.kind = KernelObject::Kind::kOwnThread;
    copy.threadId = static_cast<std::uint32_t>(sim::detail::CurrentThreadId());
    copy.access = sameAccess ? kThreadAllAccess : desiredAccess;
  } else {
    const std::optional<KernelObject> object = sim::detail::LookupHandle(sourceHandle);
    // Returns false without calling Fail here.
    if (!object) return false;
    copy = *object;
    if (!sameAccess) {
      // Any requested bit outside the source's access refuses the duplicate. For example, source
      // access 0x0001 with desired 0x0003 leaves 0x0002 over, so the result is kErrorAccessDenied.
      if ((desiredAccess & ~object->access) != 0) return Fail(kErrorAccessDenied);
      copy.access = desiredAccess;
    }
  }
  *targetHandle = sim::detail::AddHandle(std::move(copy));
  return true;
}

// Only a kOwnThread entry qualifies. The GetCurrentThread pseudo-handle is not in the table, so it
// must go through DuplicateHandle first.
bool CancelSynchronousIo(Handle thread) {
  const std::optional<KernelObject> object = sim::detail::LookupHandle(thread);
  if (!object) return false;
  if (object->kind != KernelObject::Kind::kOwnThread) return Fail(kErrorInvalidHandle);
  // The handle must carry the kThreadTerminate bit in its access.
  if ((object->access & kThreadTerminate) == 0) return Fail(kErrorAccessDenied);
  // A false from CancelThreadWait for the recorded thread id is reported as kErrorNotFound.
  if (!sim::detail::CancelThreadWait(static_cast<pid_t>(object->threadId))) {
    return Fail(kErrorNotFound);
  }
  return true;
}

}  // namespace platform
