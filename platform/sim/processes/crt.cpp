// The C runtime's command pipes on the simulated host. The interpreter is
// started as the Windows runtime starts it, through CreateProcessA with an
// inherited pipe end as one standard handle and the caller's standard
// handles as the others; the stream on our end is a stdio stream whose reads
// and writes go through ReadFile and WriteFile, translated in text mode.
#include "platform/crt.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr char kCtrlZ = '\x1A';

struct PipeMode {
  bool reading = true;
  bool text = true;
};

// "r" or "w", optionally followed by 't' or 'b'.
std::optional<PipeMode> ParseMode(const char* mode) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w')) return std::nullopt;
  PipeMode parsed;
  parsed.reading = mode[0] == 'r';
  if (mode[1] == '\0') return parsed;
  if ((mode[1] != 't' && mode[1] != 'b') || mode[2] != '\0') return std::nullopt;
  parsed.text = mode[1] == 't';
  return parsed;
}

// Our end of the pipe, owned by the stdio stream.
class PipeStream {
 public:
  PipeStream(Handle pipe, bool text) : pipe_(pipe), text_(text) {}
  ~PipeStream() { CloseHandle(pipe_); }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  ssize_t Read(char* buffer, std::size_t size) {
    while (decoded_.empty() && !ended_) Fill();
    if (decoded_.empty() && failed_) return -1;
    const std::size_t count = std::min(size, decoded_.size());
    decoded_.copy(buffer, count);
    decoded_.erase(0, count);
    return static_cast<ssize_t>(count);
  }

  ssize_t Write(const char* buffer, std::size_t size) {
    std::string bytes(buffer, size);
    if (text_) bytes = WithCarriageReturns(bytes);
    for (std::size_t written = 0; written < bytes.size();) {
      std::uint32_t count = 0;
      if (!WriteFile(pipe_, bytes.data() + written,
                     static_cast<std::uint32_t>(bytes.size() - written), &count)) {
        errno = EPIPE;
        return -1;
      }
      written += count;
    }
    return static_cast<ssize_t>(size);
  }

 private:
  static std::string WithCarriageReturns(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  // A pipe whose writers are gone reads as the end of the input.
  void Fill() {
    char raw[4096];
    std::uint32_t count = 0;
    if (!ReadFile(pipe_, raw, sizeof raw, &count)) {
      failed_ = GetLastError() != kErrorBrokenPipe;
      count = 0;
    }
    if (count == 0) {
      End();
    } else if (text_) {
      Translate(raw, count);
    } else {
      decoded_.append(raw, count);
    }
  }

  void Translate(const char* raw, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const char c = raw[i];
      if (pendingCarriageReturn_) {
        pendingCarriageReturn_ = false;
        if (c == '\n') {
          decoded_ += '\n';
          continue;
        }
        decoded_ += '\r';
      }
      if (c == kCtrlZ) {
        End();
        return;
      }
      if (c == '\r') {
        pendingCarriageReturn_ = true;
      } else {
        decoded_ += c;
      }
    }
  }

  // A carriage return still waiting for its line feed stays what it is.
  void End() {
    if (pendingCarriageReturn_) decoded_ += '\r';
    pendingCarriageReturn_ = false;
    ended_ = true;
  }

  const Handle pipe_;
  const bool text_;
  std::string decoded_;
  bool pendingCarriageReturn_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

ssize_t ReadCookie(void* cookie, char* buffer, std::size_t size) {
  return static_cast<PipeStream*>(cookie)->Read(buffer, size);
}

ssize_t WriteCookie(void* cookie, const char* buffer, std::size_t size) {
  return static_cast<PipeStream*>(cookie)->Write(buffer, size);
}

int CloseCookie(void* cookie) {
  delete static_cast<PipeStream*>(cookie);
  return 0;
}

// The interpreter behind each stream _popen handed out.
class Interpreters {
 public:
  void Add(std::FILE* stream, Handle process) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[stream] = process;
  }

  std::optional<Handle> Take(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = processes_.find(stream);
    if (found == processes_.end()) return std::nullopt;
    const Handle process = found->second;
    processes_.erase(found);
    return process;
  }

 private:
  std::mutex mutex_;
  std::map<std::FILE*, Handle> processes_;
};

Interpreters& Running() {
  static Interpreters interpreters;
  return interpreters;
}

int ErrnoFromLastError() {
  const std::uint32_t error = GetLastError();
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return ENOENT;
  if (error == kErrorAccessDenied) return EACCES;
  return EINVAL;
}

// Starts the interpreter with childEnd as its standard input or output; the
// process handle, or null.
Handle StartInterpreter(const std::string& command, bool reading, Handle childEnd) {
  StartupInfo startup;
  startup.flags = kStartfUseStdHandles;
  startup.stdInput = reading ? GetStdHandle(kStdInputHandle) : childEnd;
  startup.stdOutput = reading ? childEnd : GetStdHandle(kStdOutputHandle);
  startup.stdError = GetStdHandle(kStdErrorHandle);
  const std::string interpreter = WideToAnsi(GetSystemDirectoryW() + L"\\cmd.exe");
  std::string line = "cmd.exe /c " + command;
  ProcessInformation started;
  if (!CreateProcessA(interpreter.c_str(), line.data(), true, kCreateNoWindow, nullptr, nullptr,
                      startup, &started)) {
    return nullptr;
  }
  CloseHandle(started.thread);
  return started.process;
}

}  // namespace

std::FILE* _popen(const char* command, const char* mode) {
  const std::optional<PipeMode> parsed = ParseMode(mode);
  if (command == nullptr || !parsed) {
    errno = EINVAL;
    return nullptr;
  }
  Handle readEnd = nullptr;
  Handle writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, false)) {
    errno = ErrnoFromLastError();
    return nullptr;
  }
  const Handle ours = parsed->reading ? readEnd : writeEnd;
  const Handle childEnd = parsed->reading ? writeEnd : readEnd;
  // Only the child's end is handed down, so that our end's closing is what
  // the child sees.
  SetHandleInheritable(childEnd, true);
  const Handle process = StartInterpreter(command, parsed->reading, childEnd);
  if (process == nullptr) {
    const int error = ErrnoFromLastError();
    CloseHandle(childEnd);
    CloseHandle(ours);
    errno = error;
    return nullptr;
  }
  CloseHandle(childEnd);
  auto* pipe = new PipeStream(ours, parsed->text);
  const cookie_io_functions_t functions{ReadCookie, WriteCookie, nullptr, CloseCookie};
  std::FILE* stream = ::fopencookie(pipe, parsed->reading ? "r" : "w", functions);
  if (stream == nullptr) {
    delete pipe;
    CloseHandle(process);
    return nullptr;
  }
  Running().Add(stream, process);
  return stream;
}

int _pclose(std::FILE* stream) {
  const std::optional<Handle> process = stream != nullptr ? Running().Take(stream) : std::nullopt;
  if (!process) {
    errno = EINVAL;
    return -1;
  }
  std::fclose(stream);
  WaitForSingleObject(*process, kInfinite);
  std::uint32_t exitCode = 0;
  const bool known = GetExitCodeProcess(*process, &exitCode);
  CloseHandle(*process);
  return known ? static_cast<int>(exitCode) : -1;
}

}  // namespace platform
