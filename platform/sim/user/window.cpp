// Windows and messages on the simulated host. A window lives in the process
// that made it: its handle, its class and its queue are this process's, so
// messages reach windows of the calling process only (Windows also posts to
// other processes' windows, which nothing here does). Message numbers that
// RegisterWindowMessageA hands out are unique in the process, where Windows
// makes them unique in the desktop session. OutputDebugStringA appends to
// <root>/machine/debugger.log, the machine's debugger.
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/sim/machine.h"
#include "platform/window.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;

// A thread's message queue. It is created on first use by QueueOf and shared through shared_ptr.
// Quit is a flag with an exit code rather than a queued message, so it is delivered only after
// every posted message has been taken.
struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<Message> messages;
  bool quit = false;
  int exitCode = 0;
};

// The procedure is copied from the class at creation time. threadId is the creating thread:
// messages to the window go to that thread's queue, and only that thread may destroy the window.
struct WindowRecord {
  WindowProcedure procedure = nullptr;
  std::uint32_t threadId = 0;
};

// Folds only ASCII A to Z; every other byte, UTF-8 included, is left unchanged. Message names are
// compared in folded form.
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Holds the classes, windows, per-thread queues and message names of the process, all guarded by
// one mutex. Each method returns copies or shared_ptrs, so no caller keeps a reference into the
// maps after the lock is released.
class Desktop {
 public:
  bool RegisterClass(const std::wstring& name, WindowProcedure procedure) {
    std::lock_guard lock(mutex_);
    // A second registration of the same name returns false and keeps the first procedure.
    return classes_.emplace(name, procedure).second;
  }

  Hwnd Create(const std::wstring& className) {
    std::lock_guard lock(mutex_);
    const auto found = classes_.find(className);
    if (found == classes_.end()) return nullptr;
    // Handles come from a counter that starts at 0x10010 and steps by 4: the first window gets
    // 0x10010 and the second 0x10014. The counter never goes back, so a destroyed window's value
    // is not handed out again.
    const Hwnd window = reinterpret_cast<Hwnd>(nextWindow_);
    nextWindow_ += 4;
    // Records the calling thread as the owner. PostMessageW later routes this window's messages to
    // that thread's queue.
    windows_[window] = WindowRecord{found->second, GetCurrentThreadId()};
    return window;
  }

  bool Destroy(Hwnd window) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(window);
    // From any thread other than the creator this returns false. DestroyWindow reports that as
    // access denied.
    if (found == windows_.end() || found->second.threadId != GetCurrentThreadId()) return false;
    windows_.erase(found);
    return true;
  }

  std::optional<WindowRecord> Find(Hwnd window) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
  }

  // Queues are made on demand and never removed. A post to a thread that never pumps messages
  // still succeeds, and its messages accumulate.
  std::shared_ptr<ThreadQueue> QueueOf(std::uint32_t threadId) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<ThreadQueue>& queue = queues_[threadId];
    if (!queue) queue = std::make_shared<ThreadQueue>();
    return queue;
  }

  // The name is folded before the lock is taken. A new name gets 0xC000 plus the number of names
  // registered before it, so the first gets 0xC000 and the second 0xC001. "Foo" and "FOO" share
  // one id.
  std::uint32_t RegisterMessage(std::string name) {
    for (char& c : name) c = FoldAscii(c);
    std::lock_guard lock(mutex_);
    const auto found = messages_.find(name);
    if (found != messages_.end()) return found->second;
    const std::uint32_t id = 0xC000 + static_cast<std::uint32_t>(messages_.size());
    messages_.emplace(name, id);
    return id;
  }

 private:
  std::mutex mutex_;
  std::map<std::wstring, WindowProcedure> classes_;
  std::map<Hwnd, WindowRecord> windows_;
  std::map<std::uint32_t, std::shared_ptr<ThreadQueue>> queues_;
  std::map<std::string, std::uint32_t> messages_;
  std::uintptr_t nextWindow_ = 0x10010;
};

// Never destroyed: exit-time destructors may still post.
Desktop& TheDesktop() {
  static Desktop& desktop = *new Desktop;
  return desktop;
}

// Pushes under the queue's lock and notifies after releasing it. notify_one is enough because only
// the thread whose id keys the queue waits on it, in GetMessageW.
void Post(std::uint32_t threadId, const Message& message) {
  const std::shared_ptr<ThreadQueue> queue = TheDesktop().QueueOf(threadId);
  {
    std::lock_guard lock(queue->mutex);
    queue->messages.push_back(message);
  }
  queue->posted.notify_one();
}

}  // namespace

bool RegisterClassExW(const wchar_t* className, WindowProcedure procedure) {
  if (className == nullptr || procedure == nullptr) return Fail(kErrorInvalidParameter);
  if (!TheDesktop().RegisterClass(className, procedure)) return Fail(kErrorClassAlreadyExists);
  return true;
}

Hwnd CreateWindowExW(const wchar_t* className, const wchar_t* /*windowName*/, Hwnd parent) {
  // Only a null parent or kHwndMessage is accepted; any other parent value fails with
  // kErrorInvalidParameter.
  if (className == nullptr || (parent != nullptr && parent != kHwndMessage)) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const Hwnd window = TheDesktop().Create(className);
  // An unregistered class name yields null, with kErrorCannotFindWndClass as the error.
  if (window == nullptr) Fail(kErrorCannotFindWndClass);
  return window;
}

bool DestroyWindow(Hwnd window) {
  // Find runs first so that an unknown handle and a window owned by another thread get different
  // errors. The two lookups each take the desktop lock separately.
  if (!TheDesktop().Find(window)) return Fail(kErrorInvalidWindowHandle);
  if (!TheDesktop().Destroy(window)) return Fail(kErrorAccessDenied);
  return true;
}

std::uint32_t GetWindowThreadProcessId(Hwnd window, std::uint32_t* processId) {
  const std::optional<WindowRecord> record = TheDesktop().Find(window);
  if (!record) {
    Fail(kErrorInvalidWindowHandle);
    return 0;
  }
  // Every window belongs to the calling process, so the process id reported is always the caller's
  // own.
  if (processId != nullptr) *processId = GetCurrentProcessId();
  return record->threadId;
}

std::uint32_t GetCurrentThreadId() {
  // The kernel thread id. Create stores this value as a window's owner, and QueueOf uses it as the
  // key for queues.
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

bool PostMessageW(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  const std::optional<WindowRecord> record = TheDesktop().Find(window);
  if (!record) return Fail(kErrorInvalidWindowHandle);
  // The message goes to the window owner's queue, not the caller's. It is delivered when that
  // thread calls GetMessageW.
  Post(record->threadId, Message{window, message, wparam, lparam});
  return true;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for a null pointer. It blocks with no timeout
// until a message or the quit flag is present.
int GetMessageW(Message* message) {
  if (message == nullptr) {
    Fail(kErrorInvalidParameter);
    return -1;
  }
  const std::shared_ptr<ThreadQueue> queue = TheDesktop().QueueOf(GetCurrentThreadId());
  std::unique_lock lock(queue->mutex);
  queue->posted.wait(lock, [&] { return !queue->messages.empty() || queue->quit; });
  // As on Windows, WM_QUIT comes once the queue holds nothing else.
  if (queue->messages.empty()) {
    // Clearing the flag on delivery means WM_QUIT comes once per PostQuitMessage. A later
    // GetMessageW blocks again.
    queue->quit = false;
    *message = Message{nullptr, kWmQuit, static_cast<WParam>(queue->exitCode), 0};
    return 0;
  }
  *message = queue->messages.front();
  queue->messages.pop_front();
  return 1;
}

LResult DispatchMessageW(const Message& message) {
  // Thread messages with no window, and messages for windows destroyed after posting, are dropped
  // with result 0.
  if (message.window == nullptr) return 0;
  const std::optional<WindowRecord> record = TheDesktop().Find(message.window);
  if (!record) return 0;
  // The procedure runs with no desktop or queue lock held, so it may itself post, create or
  // destroy windows.
  return record->procedure(message.window, message.message, message.wparam, message.lparam);
}

LResult DefWindowProcW(Hwnd /*window*/, std::uint32_t /*message*/, WParam /*wparam*/,
                       LParam /*lparam*/) {
  // Every message gets the result 0.
  return 0;
}

// Sets a flag instead of queueing a message. Several calls before the next GetMessageW give one
// WM_QUIT carrying the last exit code.
void PostQuitMessage(int exitCode) {
  const std::shared_ptr<ThreadQueue> queue = TheDesktop().QueueOf(GetCurrentThreadId());
  {
    std::lock_guard lock(queue->mutex);
    queue->quit = true;
    queue->exitCode = exitCode;
  }
  queue->posted.notify_one();
}

std::uint32_t RegisterWindowMessageA(const char* name) {
  // Returns 0 for a null or empty name; no registered message can have that value, because ids
  // start at 0xC000.
  if (name == nullptr || *name == '\0') {
    Fail(kErrorInvalidParameter);
    return 0;
  }
  return TheDesktop().RegisterMessage(name);
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  // The file is opened for appending and closed on every call. The text is written as given, after
  // the process id and ": ", with no newline added, so callers supply their own line ends.
  std::ofstream log(sim::SimRoot() / "machine" / "debugger.log", std::ios::app | std::ios::binary);
  log << GetCurrentProcessId() << ": " << text;
}

}  // namespace platform
