// The first program of every simulated child. The simulated CreateProcess
// starts it with posix_spawn, which a sanitized parent does far more
// cheaply than fork, and it waits at the child's gate until the parent has
// put the child's row into the process table; then it takes the child's
// standard handles, folder and descriptors and runs the child's program in
// its place (same process, same start time).
//
// spawn_gate GATE ERROR STDIN STDOUT STDERR CLOSE0 CLOSE1 CLOSE2 ALL COUNT
//            KEPT... FOLDER PROGRAM ARGV...
// GATE: where the go byte comes from; ERROR: where a failed exec's errno
// goes; STDIN..STDERR: the descriptors to take as 0, 1 and 2 (-1: keep
// ours); CLOSEn: 1 when that descriptor is not the program's to keep; ALL:
// 1 when the program inherits every inheritable descriptor, else only the
// COUNT KEPT ones; FOLDER: its current folder ("" for ours).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

constexpr char kGo = 'g';
constexpr int kFixedArguments = 10;

[[noreturn]] void ReportExecFailure(int errorFd, int error) {
  while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

int Number(const char* text) {
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Closes every descriptor from 3 on but the kept ones (sorted).
void CloseAllBut(const std::vector<int>& kept) {
  unsigned from = 3;
  for (const int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0u, 0);
}

bool WaitForGo(int gateFd) {
  char go = 0;
  ssize_t count;
  do {
    count = ::read(gateFd, &go, 1);
  } while (count < 0 && errno == EINTR);
  return count == 1 && go == kGo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < kFixedArguments + 1) return 127;
  const int gateFd = Number(argv[1]);
  const int errorFd = Number(argv[2]);
  const int stdFds[3] = {Number(argv[3]), Number(argv[4]), Number(argv[5])};
  const bool closeStd[3] = {Number(argv[6]) != 0, Number(argv[7]) != 0, Number(argv[8]) != 0};
  const bool inheritsAll = Number(argv[9]) != 0;
  const int count = Number(argv[10]);
  if (count < 0 || argc < kFixedArguments + count + 3) return 127;
  std::vector<int> kept;
  for (int index = 0; index < count; ++index)
    kept.push_back(Number(argv[kFixedArguments + 1 + index]));
  const char* folder = argv[kFixedArguments + 1 + count];
  const char* program = argv[kFixedArguments + 2 + count];
  char** programArgv = argv + kFixedArguments + 3 + count;

  // Nothing the program would not get is held while waiting: a parent that
  // dies first must leave no one holding its gate or its sibling's.
  if (!inheritsAll) {
    std::vector<int> waiting = kept;
    waiting.insert(waiting.end(), {gateFd, errorFd, stdFds[0], stdFds[1], stdFds[2]});
    std::sort(waiting.begin(), waiting.end());
    CloseAllBut(waiting);
  }
  if (!WaitForGo(gateFd)) ::_exit(127);
  ::close(gateFd);

  // Copied out of the way first, so that moving one into place cannot
  // overwrite another that is still to be moved.
  int moved[3] = {-1, -1, -1};
  for (int slot = 0; slot < 3; ++slot) {
    if (stdFds[slot] < 0) continue;
    moved[slot] = ::fcntl(stdFds[slot], F_DUPFD_CLOEXEC, 3);
    if (moved[slot] < 0) ReportExecFailure(errorFd, errno);
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (moved[slot] >= 0 && ::dup2(moved[slot], slot) < 0) ReportExecFailure(errorFd, errno);
  }
  for (int slot = 0; slot < 3; ++slot) {
    if (stdFds[slot] > STDERR_FILENO && closeStd[slot]) ::fcntl(stdFds[slot], F_SETFD, FD_CLOEXEC);
  }
  ::fcntl(errorFd, F_SETFD, FD_CLOEXEC);
  if (!inheritsAll) {
    kept.push_back(errorFd);
    std::sort(kept.begin(), kept.end());
    CloseAllBut(kept);
  }
  if (*folder != '\0' && ::chdir(folder) != 0) ReportExecFailure(errorFd, errno);
  // Windows has no SIGPIPE: a write to a pipe whose reader is gone fails,
  // and the program goes on. An ignored signal stays ignored across exec.
  ::signal(SIGPIPE, SIG_IGN);
  ::execve(program, programArgv, environ);
  ReportExecFailure(errorFd, errno);
}
