// Storage of the machine's documents: <root>/machine/state/<name>, changed
// only under the machine lock (an flock on <root>/machine/state.lock), each
// written aside and renamed into place so that a reader never sees half of
// one. Nothing here creates the machine's folders: a machine that has been
// deleted stays deleted for the processes that still run on it.
#include "platform/sim/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/sim/machine.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

constexpr std::uint32_t kErrorWriteFault = 29;

std::filesystem::path StateFolder() {
  return MachineDir() / "state";
}

std::filesystem::path AsideFile(const std::filesystem::path& file) {
  return file.string() + ".new";
}

bool ReadWholeFile(const std::filesystem::path& file, std::string* text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(fd);
      return count == 0;
    }
    text->append(buffer, static_cast<std::size_t>(count));
  }
}

bool WriteWholeFile(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  return ::close(fd) == 0 && written == text.size();
}

// The machine lock as the calling thread holds it. flock locks belong to the
// open file, so each thread opens the lock file itself and threads of one
// process exclude each other as processes do.
struct ThreadLock {
  int fd = -1;
  int depth = 0;
};
thread_local ThreadLock threadLock;

// Holds the machine lock for the calling thread, reusing it when the thread
// holds it already. A shared hold is only taken around plain file reads, so
// nothing ever asks for the exclusive lock while this thread holds it shared.
class MachineLockScope {
 public:
  explicit MachineLockScope(int operation) {
    if (threadLock.depth > 0) {
      ++threadLock.depth;
      held_ = true;
      return;
    }
    const int fd =
        ::open((MachineDir() / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    int result;
    do {
      result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd);
      return;
    }
    threadLock = {fd, 1};
    held_ = true;
  }
  ~MachineLockScope() {
    if (held_ && --threadLock.depth == 0) {
      // Unlocked before the close: a process that another thread forks
      // meanwhile holds a copy of the descriptor until it closes it, and a
      // close alone would leave the lock to that copy.
      ::flock(threadLock.fd, LOCK_UN);
      ::close(threadLock.fd);
      threadLock.fd = -1;
    }
  }
  MachineLockScope(const MachineLockScope&) = delete;
  MachineLockScope& operator=(const MachineLockScope&) = delete;

  // False when the machine does not exist (its folder is gone).
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

thread_local Transaction* openTransaction = nullptr;

// Makes a transaction the calling thread's innermost one while its body runs.
class OpenTransactionScope {
 public:
  explicit OpenTransactionScope(Transaction* transaction) : previous_(openTransaction) {
    openTransaction = transaction;
  }
  ~OpenTransactionScope() { openTransaction = previous_; }
  OpenTransactionScope(const OpenTransactionScope&) = delete;
  OpenTransactionScope& operator=(const OpenTransactionScope&) = delete;

 private:
  Transaction* previous_;
};

// /proc/<pid>/stat fields, counted from the state (field 3), which follows
// the command name in parentheses; the name may itself hold spaces and
// parentheses, so the fields start after the last ')'.
constexpr std::size_t kStartTimeField = 22 - 3;
constexpr std::size_t kExitCodeField = 52 - 3;

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return fields;
}

template <class Number>
bool ParseWhole(std::string_view text, Number* number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Owner CurrentOwner() {
  // Read once per process: a start time never changes, and a forked copy
  // has an id of its own.
  thread_local Owner own;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (own.pid != pid) {
    const std::optional<detail::LinuxProcessState> state = detail::ReadLinuxProcessState(pid);
    own = {pid, state ? state->owner.startTime : 0};
  }
  return own;
}

bool IsAlive(const Owner& owner) {
  if (owner.pid == 0) return false;
  if (owner.pid == static_cast<std::uint32_t>(::getpid())) return owner == CurrentOwner();
  const std::optional<detail::LinuxProcessState> state = detail::ReadLinuxProcessState(owner.pid);
  return state && state->owner == owner && !state->Zombie() && state->state != 'X';
}

std::string FormatOwner(const Owner& owner) {
  return std::to_string(owner.pid) + "/" + std::to_string(owner.startTime);
}

std::optional<Owner> ParseOwner(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Owner owner;
  if (!ParseWhole(text.substr(0, slash), &owner.pid) ||
      !ParseWhole(text.substr(slash + 1), &owner.startTime)) {
    return std::nullopt;
  }
  return owner;
}

namespace detail {

std::optional<LinuxProcessState> ReadLinuxProcessState(std::uint32_t pid) {
  std::string text;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &text)) return std::nullopt;
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 > text.size()) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::vector<std::string_view> fields = Fields(std::string_view(text).substr(nameEnd + 2));
  if (fields.size() <= kStartTimeField || fields[0].size() != 1) return std::nullopt;
  LinuxProcessState state;
  state.owner.pid = pid;
  state.state = fields[0][0];
  if (!ParseWhole(fields[kStartTimeField], &state.owner.startTime)) return std::nullopt;
  if (fields.size() > kExitCodeField) ParseWhole(fields[kExitCodeField], &state.waitStatus);
  return state;
}

std::string EncodeDocument(const char* name, int version, const std::string& body,
                           const std::string& defaultBody) {
  if (body == defaultBody) return {};
  return std::string(name) + " v" + std::to_string(version) + "\n" + body;
}

std::optional<std::string_view> DocumentBody(const char* name, int version, std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t lineEnd = std::min(text.find('\n'), text.size());
  const std::string_view header = text.substr(0, lineEnd);
  const std::string expected = std::string(name) + " v" + std::to_string(version);
  if (header == expected) return text.substr(std::min(lineEnd + 1, text.size()));
  const std::string versionPrefix = std::string(name) + " v";
  if (header.starts_with(versionPrefix)) {
    ReportUndecodable(name, "stored as version " +
                                std::string(header.substr(versionPrefix.size())) +
                                ", where this sim reads version " + std::to_string(version));
  } else {
    ReportUndecodable(name, "not headed \"" + expected + "\"");
  }
  return std::nullopt;
}

void ReportUndecodable(const char* name, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!reported.insert(name).second) return;
  std::fprintf(stderr, "simulated machine: the stored %s document reads as empty: %s\n", name,
               reason.c_str());
}

std::string ReadStoredText(const char* name) {
  const MachineLockScope lock(LOCK_SH);
  std::string text;
  if (!ReadWholeFile(StateFolder() / name, &text)) return {};
  return text;
}

bool IsStored(const char* name) {
  struct stat info;
  return ::stat((StateFolder() / name).c_str(), &info) == 0;
}

Transaction* OpenTransaction() {
  return openTransaction;
}

std::uint32_t TransactOnItsOwn(const std::function<std::uint32_t(Transaction&)>& body) {
  Transaction transaction(nullptr);
  return transaction.Run(body);
}

}  // namespace detail

std::uint32_t Transact(const std::function<std::uint32_t(Transaction&)>& body) {
  Transaction transaction(openTransaction);
  return transaction.Run(body);
}

std::uint32_t Transaction::Run(const std::function<std::uint32_t(Transaction&)>& body) {
  const MachineLockScope lock(LOCK_EX);
  if (!lock.Held()) return kErrorPathNotFound;
  std::uint32_t result;
  {
    const OpenTransactionScope open(this);
    result = body(*this);
  }
  if (result != kTransactionSucceeded) return result;
  if (outer_ != nullptr) {
    HandBack();
    return kTransactionSucceeded;
  }
  return Commit() ? kTransactionSucceeded : kErrorWriteFault;
}

bool Transaction::Commit() {
  struct Change {
    std::filesystem::path file;
    std::string text;
  };
  std::vector<Change> changes;
  for (const detail::DocumentSlot* slot : order_) {
    std::string text = slot->Encode();
    if (text != slot->storedText)
      changes.push_back({StateFolder() / slot->Name(), std::move(text)});
  }
  // Every new text is written aside before any takes its place, so that a
  // failure leaves all documents as they were.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].text.empty() || WriteWholeFile(AsideFile(changes[i].file), changes[i].text))
      continue;
    for (std::size_t written = 0; written <= i; ++written) {
      ::unlink(AsideFile(changes[written].file).c_str());
    }
    return false;
  }
  bool stored = true;
  for (const Change& change : changes) {
    if (change.text.empty()) {
      stored = (::unlink(change.file.c_str()) == 0 || errno == ENOENT) && stored;
    } else {
      stored = ::rename(AsideFile(change.file).c_str(), change.file.c_str()) == 0 && stored;
    }
  }
  return stored;
}

void Transaction::HandBack() {
  for (const auto& [type, slot] : slots_) slot->HandBack(*outer_->slots_.at(type));
}

std::vector<std::pair<std::string, std::string>> StoredDocuments() {
  const MachineLockScope lock(LOCK_SH);
  std::vector<std::pair<std::string, std::string>> documents;
  std::error_code error;
  std::filesystem::directory_iterator entry(StateFolder(), error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::string text;
    if (detail::IsDocumentName(name) && ReadWholeFile(entry->path(), &text)) {
      documents.emplace_back(name, std::move(text));
    }
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

}  // namespace platform::sim
