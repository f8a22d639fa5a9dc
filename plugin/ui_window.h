// The plugin's own message-only window on the platform thread: what the
// workers post to it runs there, whether or not the application has a view
// with a window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/window.h"

namespace tavilo {

class UiWindow {
 public:
  // The message and its result, or none to leave it to DefWindowProcW.
  using Handler = std::function<std::optional<platform::LResult>(std::uint32_t message)>;

  // Makes the window on the calling thread, which must run a message loop;
  // failures are logged and leave handle() null.
  explicit UiWindow(Handler handler);
  // Destroys the window; on the thread that made it.
  ~UiWindow();
  UiWindow(const UiWindow&) = delete;
  UiWindow& operator=(const UiWindow&) = delete;

  platform::Hwnd handle() const { return window_; }

 private:
  static platform::LResult Procedure(platform::Hwnd window, std::uint32_t message,
                                     platform::WParam wparam, platform::LParam lparam);

  Handler handler_;
  platform::Hwnd window_ = nullptr;
};

}  // namespace tavilo
