#include "plugin/ui_window.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "plugin/plugin_log.h"

namespace tavilo {

namespace {

constexpr wchar_t kWindowClass[] = L"TAVILO_PLUGIN_UI_WINDOW";

// The windows of every plugin of the process, for the one class procedure.
std::mutex g_windowsMutex;
std::map<platform::Hwnd, UiWindow::Handler*> g_windows;

}  // namespace

UiWindow::UiWindow(Handler handler) : handler_(std::move(handler)) {
  // The class is the process's: a second plugin finds it registered.
  if (!platform::RegisterClassExW(kWindowClass, Procedure)) {
    const std::uint32_t error = platform::GetLastError();
    if (error != platform::kErrorClassAlreadyExists) {
      LogMessage("RegisterClassExW failed: " + std::to_string(error));
      return;
    }
  }
  window_ = platform::CreateWindowExW(kWindowClass, L"Tavilo", platform::kHwndMessage);
  if (window_ == nullptr) {
    LogMessage("CreateWindowExW failed: " + std::to_string(platform::GetLastError()));
    return;
  }
  const std::lock_guard<std::mutex> lock(g_windowsMutex);
  g_windows[window_] = &handler_;
}

UiWindow::~UiWindow() {
  if (window_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(g_windowsMutex);
    g_windows.erase(window_);
  }
  if (!platform::DestroyWindow(window_)) {
    LogMessage("DestroyWindow failed: " + std::to_string(platform::GetLastError()));
  }
}

platform::LResult UiWindow::Procedure(platform::Hwnd window, std::uint32_t message,
                                      platform::WParam wparam, platform::LParam lparam) {
  Handler* handler = nullptr;
  {
    const std::lock_guard<std::mutex> lock(g_windowsMutex);
    const auto found = g_windows.find(window);
    if (found != g_windows.end()) handler = found->second;
  }
  // The handler runs on the window's thread, which alone destroys it.
  if (handler != nullptr) {
    if (const std::optional<platform::LResult> result = (*handler)(message)) return *result;
  }
  return platform::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tavilo
