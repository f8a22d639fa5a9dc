// The watcher of a kill-on-close job, a Linux program of the sim's own that
// no machine shows. Windows closes the handles of a process that ends,
// however it ends; the sim's job handle lives in its maker's memory, so this
// program stands for that close: it reads descriptor 3, a pipe whose only
// writer is the job's maker, and when the pipe reports its end (the maker
// closed the job or ended) it ends the job's processes. A byte instead
// means the job no longer ends its processes.
//
// job_watch JOB
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sim/processes.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The maker's inheritable handles are its own: held here, a pipe's write
  // end would keep its reader from ever seeing the end.
  ::close_range(4, ~0U, 0);
  // The maker reaps this process at once; the watching goes on in a child
  // of its own session, out of the reach of the maker's console and group.
  const pid_t watcher = ::fork();
  if (watcher != 0) return watcher < 0 ? 1 : 0;
  ::setsid();
  char byte = 0;
  ssize_t count;
  do {
    count = ::read(3, &byte, 1);
  } while (count < 0 && errno == EINTR);
  if (count == 0) platform::sim::EndJobProcesses(argv[1]);
  return 0;
}
