// The stand-in embedding declares the parts of Flutter's Windows API that
// the plugin uses with exactly the signatures Flutter documents, so that
// the plugin's sources, compiled against it in both builds, compile
// unchanged against Flutter's own headers. On Windows the window types are
// <windows.h>'s. A mismatch fails the build.
#include <flutter/flutter_view.h>
#include <flutter/plugin_registrar.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter_windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace {

using flutter::FlutterView;
using flutter::PluginRegistrarWindows;

static_assert(std::is_same_v<decltype(&FlutterView::GetNativeWindow), HWND (FlutterView::*)()>);
static_assert(std::is_same_v<flutter::WindowProcDelegate,
                             std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>>);
static_assert(std::is_same_v<decltype(&PluginRegistrarWindows::GetView),
                             FlutterView* (PluginRegistrarWindows::*)()>);
static_assert(std::is_same_v<decltype(&PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate),
                             int (PluginRegistrarWindows::*)(flutter::WindowProcDelegate)>);
static_assert(
    std::is_same_v<decltype(&PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate),
                   void (PluginRegistrarWindows::*)(int)>);
static_assert(std::is_same_v<decltype(&flutter::PluginRegistrar::AddPlugin),
                             void (flutter::PluginRegistrar::*)(std::unique_ptr<flutter::Plugin>)>);
static_assert(std::is_base_of_v<flutter::PluginRegistrar, PluginRegistrarWindows>);
static_assert(std::has_virtual_destructor_v<flutter::Plugin>);
static_assert(
    std::is_same_v<decltype(&FlutterDesktopViewGetHWND), HWND (*)(FlutterDesktopViewRef)>);
static_assert(std::is_same_v<FlutterDesktopWindowProcCallback,
                             bool (*)(HWND, UINT, WPARAM, LPARAM, void*, LRESULT*)>);

}  // namespace
