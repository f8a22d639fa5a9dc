// Waits of a thread's synchronous I/O that CancelSynchronousIo can end. Not
// part of any interface.
#pragma once

#include <sys/types.h>

namespace platform::sim::detail {

enum class IoWait { kReady, kTimedOut, kCancelled, kFailed };

// Waits until the descriptor has one of the poll events, the time-out (in
// milliseconds, -1 for none) runs out, or another thread cancels this
// thread's synchronous I/O. kFailed leaves errno set.
IoWait WaitForDescriptor(int fd, short events, int timeoutMs);

// Cancels the wait the thread is in; false when it is in none.
bool CancelThreadWait(pid_t threadId);

// The calling thread's Linux thread id.
pid_t CurrentThreadId();

}  // namespace platform::sim::detail
