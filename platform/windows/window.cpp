/*
 * Registers window classes, creates windows and runs the message loop with platform types. Every
 * class registered here gets HandOn as its native procedure, and the caller's procedure is kept in
 * a process-wide map keyed by class name. On each message HandOn reads the window's class name,
 * looks it up and calls that procedure, falling back to DefWindowProcW. The map is guarded by a
 * mutex, so registration and lookup may happen on different threads.
 */
#include "platform/window.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace platform {

static_assert(sizeof(WParam) == sizeof(WPARAM));
static_assert(sizeof(LParam) == sizeof(LPARAM));
static_assert(sizeof(LResult) == sizeof(LRESULT));
static_assert(kWmDestroy == WM_DESTROY);
static_assert(kWmClose == WM_CLOSE);
static_assert(kWmQuit == WM_QUIT);
static_assert(kWmApp == WM_APP);

static_assert(kErrorInvalidWindowHandle == ERROR_INVALID_WINDOW_HANDLE);
static_assert(kErrorClassAlreadyExists == ERROR_CLASS_ALREADY_EXISTS);
static_assert(kErrorCannotFindWndClass == ERROR_CANNOT_FIND_WND_CLASS);

namespace {

HWND Native(Hwnd window) {
  return reinterpret_cast<HWND>(window);
}

// The procedures of the classes registered here, by class name: every
// class gets the one native procedure below, which hands its messages on.
class ClassProcedures {
 public:
  bool Add(const wchar_t* className, WindowProcedure procedure) {
    std::lock_guard lock(mutex_);
    // A class name already in the map keeps its first procedure, and Add returns false.
    return procedures_.emplace(className, procedure).second;
  }
  WindowProcedure Find(const std::wstring& className) {
    std::lock_guard lock(mutex_);
    const auto found = procedures_.find(className);
    return found == procedures_.end() ? nullptr : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::wstring, WindowProcedure> procedures_;
};

ClassProcedures& Procedures() {
  // Allocated and never destroyed, so it stays usable through static destruction at exit.
  static ClassProcedures& procedures = *new ClassProcedures;
  return procedures;
}

LRESULT CALLBACK HandOn(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The class name read here is the key that Add stored at registration.
  wchar_t className[256] = {};
  ::GetClassNameW(window, className, 256);
  if (const WindowProcedure procedure = Procedures().Find(className)) {
    return procedure(reinterpret_cast<Hwnd>(window), message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool RegisterClassExW(const wchar_t* className, WindowProcedure procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = HandOn;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className;
  // The procedure is stored only after native registration succeeds. A class that already exists
  // therefore never replaces an entry.
  if (::RegisterClassExW(&windowClass) == 0) return false;
  Procedures().Add(className, procedure);
  return true;
}

Hwnd CreateWindowExW(const wchar_t* className, const wchar_t* windowName, Hwnd parent) {
  // Creates a top-level overlapped window at the default position and size, owned by this module.
  // parent may be null.
  return reinterpret_cast<Hwnd>(::CreateWindowExW(
      0, className, windowName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
      CW_USEDEFAULT, Native(parent), nullptr, ::GetModuleHandleW(nullptr), nullptr));
}

bool DestroyWindow(Hwnd window) {
  return ::DestroyWindow(Native(window)) != FALSE;
}

std::uint32_t GetWindowThreadProcessId(Hwnd window, std::uint32_t* processId) {
  DWORD process = 0;
  const DWORD thread = ::GetWindowThreadProcessId(Native(window), &process);
  // processId is optional; the thread ID is returned either way.
  if (processId != nullptr) *processId = process;
  return thread;
}

std::uint32_t GetCurrentThreadId() {
  return ::GetCurrentThreadId();
}

bool PostMessageW(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  return ::PostMessageW(Native(window), message, wparam, lparam) != FALSE;
}

int GetMessageW(Message* message) {
  MSG windowsMessage{};
  // Returns 0 after WM_QUIT, -1 on error, and nonzero otherwise. The message is copied out in
  // every case.
  const int result = ::GetMessageW(&windowsMessage, nullptr, 0, 0);
  message->window = reinterpret_cast<Hwnd>(windowsMessage.hwnd);
  message->message = windowsMessage.message;
  message->wparam = windowsMessage.wParam;
  message->lparam = windowsMessage.lParam;
  return result;
}

LResult DispatchMessageW(const Message& message) {
  MSG windowsMessage{};
  windowsMessage.hwnd = Native(message.window);
  windowsMessage.message = message.message;
  windowsMessage.wParam = message.wparam;
  windowsMessage.lParam = message.lparam;
  ::TranslateMessage(&windowsMessage);
  return ::DispatchMessageW(&windowsMessage);
}

LResult DefWindowProcW(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  return ::DefWindowProcW(Native(window), message, wparam, lparam);
}

void PostQuitMessage(int exitCode) {
  ::PostQuitMessage(exitCode);
}

std::uint32_t RegisterWindowMessageA(const char* name) {
  return ::RegisterWindowMessageA(name);
}

void OutputDebugStringA(const char* text) {
  ::OutputDebugStringA(text);
}

}  // namespace platform
