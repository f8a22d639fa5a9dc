/*
 * Linux helpers for running programs and probing the host. RunCaptured forks and redirects the
 * child's standard output and error into two pipes. It execs the child, reads both pipes to their
 * ends and then reaps the child. ExecProgram replaces the current process instead. CanConnect
 * tries each resolved address with a non-blocking connect bounded by a timeout. The rest read the
 * environment and files, make a memory-backed file, and map drive paths to host paths.
 */
#include "tests/tools/xray_adapter/host.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_system.h"
#include "platform/text.h"

namespace xray_adapter {
namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // execv takes char*, hence the cast. The pointers stay valid only while argv lives.
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  // execv needs the list to end with a null pointer.
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until each reaches its end, so neither child stream can
// fill up and stall the child.
void DrainPipes(int outFd, int errFd, CapturedRun* run) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run->out, &run->err};
  int open = 2;
  while (open > 0) {
    // A timeout of -1 blocks until a stream has data or hangs up.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream's fd is set to -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

CapturedRun RunCaptured(const std::vector<std::string>& argv) {
  CapturedRun run;
  int outPipe[2];
  int errPipe[2];
  // Pipe ends are close-on-exec. The dup2 copies below lack that flag, so the child keeps only
  // descriptors 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  // Built before fork so the child only calls dup2, execv and _exit.
  std::vector<char*> pointers = ArgvPointers(argv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(pointers[0], pointers.data());
    // 127 marks a failed exec; a program that itself exits 127 also reads as not started.
    _exit(127);
  }
  // The parent must close its write ends, or the pipes never reach end of file and DrainPipes
  // never returns.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  DrainPipes(outPipe[0], errPipe[0], &run);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  // A signalled child reports 128 plus the signal, so SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

void ExecProgram(const std::vector<std::string>& argv) {
  std::vector<char*> pointers = ArgvPointers(argv);
  // Returns only when execv fails.
  execv(pointers[0], pointers.data());
}

bool CanConnect(const std::string& host, const std::string& port, int timeoutMs,
                std::string* reason) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    *reason = gai_strerror(error);
    return false;
  }
  bool connected = false;
  *reason = "connection refused";
  for (struct addrinfo* address = found; address && !connected; address = address->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS at once and poll bounds the wait to timeoutMs.
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      struct pollfd wait = {fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // poll returns 0 on timeout and a negative value on error; both are reported as a deadline.
      if (poll(&wait, 1, timeoutMs) <= 0) {
        *reason = "context deadline exceeded";
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        connected = true;
      } else {
        *reason = std::strerror(error);
      }
    } else {
      *reason = std::strerror(errno);
    }
    // The socket is closed even after success, since only reachability is checked.
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

std::string ExecutableDirectory() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Falls back to "." when /proc/self/exe cannot be read.
  return error ? std::string(".") : self.parent_path().string();
}

void SetEnvironment(const std::string& name, const std::string& value) {
  // The 1 overwrites any existing value.
  setenv(name.c_str(), value.c_str(), 1);
}

std::string GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string MemoryFilePath(const std::string& bytes) {
  // Flags 0 means no close-on-exec. The descriptor is left open on success, so the returned /proc
  // path stays readable here and in a program started through exec.
  const int fd = memfd_create("xray-config", 0);
  if (fd < 0) return "";
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    // Retries after EINTR; a zero-byte write counts as failure.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      close(fd);
      return "";
    }
    written += static_cast<std::size_t>(count);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string LocalPath(const std::string& path) {
  // Only "X:\" or "X:/" with a letter X counts as a drive path; others come back as they are.
  bool drivePath = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                   path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (!drivePath) return path;
  return platform::HostPath(platform::AnsiToWide(path)).string();
}

}  // namespace xray_adapter
