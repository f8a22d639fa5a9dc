// Windows and their messages, as a desktop program's platform thread uses
// them: a window class with its window procedure, a window, the thread's
// message queue and loop, messages registered by name, and the debugger's
// output.
#pragma once

#include <cstdint>

namespace platform {

// HWND.
struct WindowObject;
using Hwnd = WindowObject*;

// WPARAM, LPARAM and LRESULT.
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// WNDPROC.
using WindowProcedure = LResult (*)(Hwnd window, std::uint32_t message, WParam wparam,
                                    LParam lparam);

// MSG, without its time and cursor position.
struct Message {
  Hwnd window = nullptr;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
// The first message number a program may use for its own messages.
inline constexpr std::uint32_t kWmApp = 0x8000;

inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorCannotFindWndClass = 1407;

// RegisterClassExW with a class name and its procedure only; false with
// ERROR_CLASS_ALREADY_EXISTS for a name the process registered already.
bool RegisterClassExW(const wchar_t* className, WindowProcedure procedure);

// HWND_MESSAGE: the parent of a message-only window, which is never shown
// and takes posted messages as any window.
inline const Hwnd kHwndMessage = reinterpret_cast<Hwnd>(static_cast<std::intptr_t>(-3));

// CreateWindowExW of a window of a registered class without a parent (a
// top-level window) or with kHwndMessage (a message-only one), owned by the
// calling thread; null with ERROR_CANNOT_FIND_WND_CLASS.
Hwnd CreateWindowExW(const wchar_t* className, const wchar_t* windowName, Hwnd parent);
// Needs the window's own thread.
bool DestroyWindow(Hwnd window);

// The id of the thread that made the window, 0 for a handle that names no
// window; *processId gets its process when processId is not null.
std::uint32_t GetWindowThreadProcessId(Hwnd window, std::uint32_t* processId);
std::uint32_t GetCurrentThreadId();

// Puts the message into the queue of the window's thread and returns at
// once; ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
bool PostMessageW(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
// Waits for the next message of the calling thread's queue: 1 for a
// message, 0 for WM_QUIT.
int GetMessageW(Message* message);
// Calls the procedure of the message's window and returns its result; a
// message without a window reaches no procedure.
LResult DispatchMessageW(const Message& message);
LResult DefWindowProcW(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
// Posts WM_QUIT with the exit code to the calling thread's own queue.
void PostQuitMessage(int exitCode);

// A message number unique in the desktop session for the name (letters case
// ignored): 0xC000 to 0xFFFF, the same number for every caller of the name;
// 0 for an empty name.
std::uint32_t RegisterWindowMessageA(const char* name);

// The text to a debugger attached to the process, or to the system
// debugger.
void OutputDebugStringA(const char* text);

}  // namespace platform
