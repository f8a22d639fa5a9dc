// The Windows registrar: the plugin's view, and delegates that see the
// top-level window's messages before the application does.
#pragma once

#include <flutter_windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "flutter/flutter_view.h"
#include "flutter/plugin_registrar.h"

namespace flutter {

// A result handles the message; nothing leaves it to the next delegate.
using WindowProcDelegate =
    std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar);
  ~PluginRegistrarWindows() override;

  // Null when the registrar has no view.
  FlutterView* GetView() { return view_.get(); }

  // The delegate's id, for unregistering it.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);
  void UnregisterTopLevelWindowProcDelegate(int proc_id);

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   void* user_data, LRESULT* result);

  std::unique_ptr<FlutterView> view_;
  std::mutex delegates_mutex_;
  std::map<int, WindowProcDelegate> delegates_;
  int next_delegate_id_ = 1;
};

}  // namespace flutter
