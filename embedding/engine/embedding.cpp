// The stand-in embedding: one engine per host, its messenger, registrars
// and view. Flutter takes channel messages on the platform thread only; a
// message sent or answered from any other thread ends the host at once, so
// that a test sees the fault rather than a message lost later.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flutter_host.h"
#include "flutter_windows.h"

// Plugins get only this messenger, and the engine pointer, set once by CreateEngine, is how each
// FlutterDesktopMessenger call reaches its engine's handlers and pending replies.
struct FlutterDesktopMessenger {
  flutter_host::Engine* engine = nullptr;
};

// A null window marks a headless engine, and then FlutterDesktopPluginRegistrarGetView hands
// plugins no view at all.
struct FlutterDesktopView {
  platform::Hwnd window = nullptr;
};

// The engine's registrars map owns each registrar, and DestroyEngine calls destruction_handler
// once, after the registrar has left that map and before it is freed.
struct FlutterDesktopPluginRegistrar {
  flutter_host::Engine* engine = nullptr;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
};

// The id is the key into Engine::pending. The handle's memory belongs to that entry, so the
// pointer a plugin holds stays valid only until its response is sent or the engine is destroyed.
struct FlutterDesktopMessageResponseHandle {
  std::uint64_t id = 0;
};

namespace flutter_host {

struct Engine {
  // Taken from the thread that calls CreateEngine; every thread check compares against it.
  std::uint32_t platform_thread = 0;
  FlutterDesktopMessenger messenger;
  FlutterDesktopView view;
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;

  struct PluginHandler {
    FlutterDesktopMessageCallback callback = nullptr;
    void* user_data = nullptr;
  };
  // One handler per channel name: setting a callback again replaces the earlier one.
  std::map<std::string, PluginHandler> plugin_handlers;

  struct PendingReply {
    std::unique_ptr<FlutterDesktopMessageResponseHandle> handle;
    DartReply reply = nullptr;
    void* user_data = nullptr;
  };
  // Ids come from next_response, which starts at 1 and only increases, so the first message sent
  // to a plugin gets id 1 and the next gets id 2.
  std::map<std::uint64_t, PendingReply> pending;
  std::uint64_t next_response = 1;

  // Receives what plugins send with FlutterDesktopMessengerSend, synchronously, on the platform
  // thread.
  DartHandler dart_handler = nullptr;
  void* dart_user_data = nullptr;

  struct Delegate {
    FlutterDesktopWindowProcCallback callback = nullptr;
    void* user_data = nullptr;
  };
  // Kept in registration order; the first delegate that returns true takes the message.
  std::vector<Delegate> delegates;
};

namespace {

// The channel may be null, as in DestroyEngine and SendResponse, and is then printed as empty.
void RequirePlatformThread(const Engine* engine, const char* call, const char* channel) {
  const std::uint32_t thread = platform::GetCurrentThreadId();
  if (thread == engine->platform_thread) return;
  std::fprintf(stderr, "flutter: %s on channel \"%s\" from thread %u, not the platform thread %u\n",
               call, channel != nullptr ? channel : "", thread, engine->platform_thread);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Must run on the thread that will act as the platform thread. The caller owns the engine and
// releases it with DestroyEngine.
Engine* CreateEngine(platform::Hwnd window) {
  auto* engine = new Engine;
  engine->platform_thread = platform::GetCurrentThreadId();
  engine->messenger.engine = engine;
  engine->view.window = window;
  return engine;
}

// Each registrar is moved out and its map entry erased before its handler runs, so the loop never
// holds an iterator across the handler. Replies still pending are dropped without calling their
// callbacks.
void DestroyEngine(Engine* engine) {
  RequirePlatformThread(engine, "DestroyEngine", nullptr);
  while (!engine->registrars.empty()) {
    auto first = engine->registrars.begin();
    std::unique_ptr<FlutterDesktopPluginRegistrar> registrar = std::move(first->second);
    engine->registrars.erase(first);
    if (registrar->destruction_handler != nullptr) registrar->destruction_handler(registrar.get());
  }
  delete engine;
}

// operator[] inserts an empty pointer for a new name, so the first call creates the registrar and
// later calls with the same name return that same one.
FlutterDesktopPluginRegistrarRef GetRegistrar(Engine* engine, const char* plugin_name) {
  std::unique_ptr<FlutterDesktopPluginRegistrar>& registrar = engine->registrars[plugin_name];
  if (!registrar) {
    registrar = std::make_unique<FlutterDesktopPluginRegistrar>();
    registrar->engine = engine;
  }
  return registrar.get();
}

// The loop runs over a copy, so a delegate that registers or unregisters during dispatch leaves
// the loop valid. A delegate removed during the loop still sees this message if it comes later in
// the copy.
bool HandleTopLevelWindowProc(Engine* engine, platform::Hwnd hwnd, std::uint32_t message,
                              platform::WParam wparam, platform::LParam lparam,
                              platform::LResult* result) {
  const std::vector<Engine::Delegate> delegates = engine->delegates;
  for (const Engine::Delegate& delegate : delegates) {
    if (delegate.callback(reinterpret_cast<HWND>(hwnd), message, wparam, lparam, delegate.user_data,
                          result)) {
      return true;
    }
  }
  return false;
}

// With no handler for the channel, the reply gets empty bytes at once. Otherwise the pending entry
// is recorded before the handler runs, so the handler may answer synchronously from inside the
// call.
void SendToPlugin(Engine* engine, const char* channel, const std::uint8_t* data, std::size_t size,
                  DartReply reply, void* user_data) {
  RequirePlatformThread(engine, "SendToPlugin", channel);
  const auto found = engine->plugin_handlers.find(channel);
  if (found == engine->plugin_handlers.end()) {
    if (reply != nullptr) reply(nullptr, 0, user_data);
    return;
  }
  const std::uint64_t id = engine->next_response++;
  Engine::PendingReply& pending = engine->pending[id];
  pending.handle = std::make_unique<FlutterDesktopMessageResponseHandle>();
  pending.handle->id = id;
  pending.reply = reply;
  pending.user_data = user_data;
  const FlutterDesktopMessage message{sizeof(FlutterDesktopMessage), channel, data, size,
                                      pending.handle.get()};
  // A copy, so a callback that erases its own channel's handler does not pull the callback and
  // user data out from under this call.
  const Engine::PluginHandler handler = found->second;
  handler.callback(&engine->messenger, &message, handler.user_data);
}

void SetDartHandler(Engine* engine, DartHandler handler, void* user_data) {
  engine->dart_handler = handler;
  engine->dart_user_data = user_data;
}

}  // namespace flutter_host

using flutter_host::Engine;
using flutter_host::RequirePlatformThread;

extern "C" {

// Returns true even when no Dart handler is set and the message goes nowhere.
bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, size_t message_size) {
  Engine* engine = messenger->engine;
  RequirePlatformThread(engine, "FlutterDesktopMessengerSend", channel);
  if (engine->dart_handler != nullptr) {
    engine->dart_handler(channel, message, message_size, engine->dart_user_data);
  }
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, size_t message_size,
                                          FlutterDesktopBinaryReply reply, void* user_data) {
  // The Dart handler sees the message first, and only then is the reply answered, with empty
  // bytes.
  FlutterDesktopMessengerSend(messenger, channel, message, message_size);
  // The Dart side of this host answers no calls of its own.
  if (reply != nullptr) reply(nullptr, 0, user_data);
  return true;
}

// A null handle, an unknown id or a second answer to the same handle ends the host. The reply and
// user data are copied out before the entry is erased, because erasing frees the handle. The entry
// is erased before the reply runs, so a reply that sends new messages finds the pending map
// already settled.
void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  Engine* engine = messenger->engine;
  RequirePlatformThread(engine, "FlutterDesktopMessengerSendResponse", nullptr);
  const auto found = handle != nullptr ? engine->pending.find(handle->id) : engine->pending.end();
  if (found == engine->pending.end()) {
    std::fprintf(stderr, "flutter: a response to a message answered already, or to none\n");
    std::fflush(stderr);
    std::abort();
  }
  const Engine::PendingReply pending{nullptr, found->second.reply, found->second.user_data};
  engine->pending.erase(found);
  if (pending.reply != nullptr) pending.reply(data, data_length, pending.user_data);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  Engine* engine = messenger->engine;
  RequirePlatformThread(engine, "FlutterDesktopMessengerSetCallback", channel);
  // A null callback removes the channel's handler.
  if (callback == nullptr) {
    engine->plugin_handlers.erase(channel);
    return;
  }
  engine->plugin_handlers[channel] = Engine::PluginHandler{callback, user_data};
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->messenger;
}

// Replaces any earlier handler; null means no handler is called.
void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  registrar->destruction_handler = callback;
}

// A headless engine has no view.
FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  FlutterDesktopView& view = registrar->engine->view;
  return view.window != nullptr ? &view : nullptr;
}

// Expects a non-null view, as given by FlutterDesktopPluginRegistrarGetView for an engine that has
// a window.
HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  return reinterpret_cast<HWND>(view->window);
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
  // The same callback registered twice is kept as two entries.
  registrar->engine->delegates.push_back(Engine::Delegate{delegate, user_data});
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
  auto& delegates = registrar->engine->delegates;
  // Removes every entry with this callback, whatever its user data.
  std::erase_if(delegates,
                [delegate](const Engine::Delegate& held) { return held.callback == delegate; });
}

}  // extern "C"
