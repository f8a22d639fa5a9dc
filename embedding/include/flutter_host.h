// The stand-in embedding's side for its host program, which plays the
// application: it makes the engine on its platform thread, hands registrars
// to plugins, feeds the top-level window's messages to their delegates, and
// sends and receives channel messages as the Dart side would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flutter_export.h"
#include "flutter_plugin_registrar.h"
#include "flutter_windows.h"
#include "platform/window.h"

namespace flutter_host {

struct Engine;

// The calling thread becomes the engine's platform thread; the window is
// the view's, a top-level window of that thread, or null for a headless
// engine, which has no view.
FLUTTER_EXPORT Engine* CreateEngine(platform::Hwnd window);
// Destroys every registrar (their plugins go with them), then the engine.
FLUTTER_EXPORT void DestroyEngine(Engine* engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef GetRegistrar(Engine* engine,
                                                             const char* plugin_name);

// Offers a message of the top-level window to the plugins' delegates; true
// when one handled it.
FLUTTER_EXPORT bool HandleTopLevelWindowProc(Engine* engine, platform::Hwnd hwnd,
                                             std::uint32_t message, platform::WParam wparam,
                                             platform::LParam lparam, platform::LResult* result);

// The Dart side's answer and message callbacks. An empty answer (size 0)
// means that no handler took the message, or that it answered not
// implemented.
using DartReply = void (*)(const std::uint8_t* data, std::size_t size, void* user_data);
using DartHandler = void (*)(const char* channel, const std::uint8_t* data, std::size_t size,
                             void* user_data);

// A message from the Dart side to the plugin that handles the channel.
FLUTTER_EXPORT void SendToPlugin(Engine* engine, const char* channel, const std::uint8_t* data,
                                 std::size_t size, DartReply reply, void* user_data);
// Where the plugins' messages to the Dart side (events) go.
FLUTTER_EXPORT void SetDartHandler(Engine* engine, DartHandler handler, void* user_data);

}  // namespace flutter_host
