/*
 * Adapts the C embedding API to the C++ plugin classes. MessengerWrapper keeps each channel's
 * handler in a map and registers a static trampoline whose user data points at the stored handler;
 * reply callbacks are put on the heap so a C callback can carry them. The manager singleton owns
 * registrars keyed by their core handle and destroys them only after releasing its lock. The
 * Windows registrar keeps one window-proc trampoline registered with the engine while it has any
 * delegate and offers each message to the delegates in id order until one handles it.
 */
#include <flutter_windows.h>

#include <map>
#include <utility>

#include "flutter/plugin_registrar.h"
#include "flutter/plugin_registrar_windows.h"

namespace flutter {

namespace {

// The embedding's messenger as a BinaryMessenger: each channel's handler is
// kept here, and the embedding calls back into it.
class MessengerWrapper : public BinaryMessenger {
 public:
  explicit MessengerWrapper(FlutterDesktopMessengerRef messenger) : messenger_(messenger) {}
  // Each engine callback is cleared so none points into handlers_ after the map is gone.
  ~MessengerWrapper() override {
    for (const auto& [channel, handler] : handlers_) {
      FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    }
  }

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply) const override {
    if (!reply) {
      FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
      return;
    }
    // The reply moves to the heap so the C callback can reach it through user_data; the trampoline
    // deletes it after its one call, and a failed send deletes it at once since no callback will
    // come.
    auto* held = new BinaryReply(std::move(reply));
    const bool sent = FlutterDesktopMessengerSendWithReply(
        messenger_, channel.c_str(), message, message_size,
        [](const uint8_t* data, size_t size, void* user_data) {
          auto* callback = static_cast<BinaryReply*>(user_data);
          (*callback)(data, size);
          delete callback;
        },
        held);
    if (!sent) delete held;
  }

  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    // A null handler removes both the stored handler and the engine callback for that channel.
    if (!handler) {
      handlers_.erase(channel);
      FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
      return;
    }
    // std::map nodes keep their address while other keys are added or removed, and replacing a
    // channel's handler reuses the same node, so &held stays valid as the engine's user data.
    BinaryMessageHandler& held = handlers_[channel];
    held = std::move(handler);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardMessage, &held);
  }

 private:
  static void ForwardMessage(FlutterDesktopMessengerRef messenger,
                             const FlutterDesktopMessage* message, void* user_data) {
    const auto* handler = static_cast<BinaryMessageHandler*>(user_data);
    // The response handle is captured so the handler may answer later through the wrapped reply.
    const FlutterDesktopMessageResponseHandle* response = message->response_handle;
    (*handler)(message->message, message->message_size,
               [messenger, response](const uint8_t* reply, size_t reply_size) {
                 FlutterDesktopMessengerSendResponse(messenger, response, reply, reply_size);
               });
  }

  FlutterDesktopMessengerRef messenger_;
  std::map<std::string, BinaryMessageHandler> handlers_;
};

}  // namespace

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar)
    : registrar_(registrar),
      messenger_(std::make_unique<MessengerWrapper>(
          FlutterDesktopPluginRegistrarGetMessenger(registrar))) {}

PluginRegistrar::~PluginRegistrar() {
  ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.insert(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() {
  plugins_.clear();
}

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  static PluginRegistrarManager manager;
  return &manager;
}

// The registrar is moved out under the lock and destroyed when destroyed leaves scope after the
// lock is released, so its plugins' destructors run without holding mutex_; an unknown handle does
// nothing.
void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  PluginRegistrarManager* manager = GetInstance();
  std::unique_ptr<PluginRegistrar> destroyed;
  {
    std::lock_guard lock(manager->mutex_);
    auto found = manager->registrars_.find(registrar);
    if (found == manager->registrars_.end()) return;
    destroyed = std::move(found->second);
    manager->registrars_.erase(found);
  }
}

void PluginRegistrarManager::Reset() {
  // destroyed is declared before the lock, so the lock is released first and the swapped-out
  // registrars are destroyed afterwards.
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> destroyed;
  std::lock_guard lock(mutex_);
  destroyed.swap(registrars_);
}

PluginRegistrarWindows::PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {
  // When the engine gives no view, view_ stays empty.
  if (FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(core_registrar)) {
    view_ = std::make_unique<FlutterView>(view);
  }
}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  // The plugins may unregister their delegates while they go.
  ClearPlugins();
  // Runs after ClearPlugins so plugins can unregister their own delegates while delegates_ still
  // exists; the trampoline is then removed whatever delegates remain.
  FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                    OnTopLevelWindowProc);
}

int PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
  std::lock_guard lock(delegates_mutex_);
  // The trampoline is registered only when the first delegate arrives; ids keep increasing and are
  // not reused.
  if (delegates_.empty()) {
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar(),
                                                                    OnTopLevelWindowProc, this);
  }
  const int id = next_delegate_id_++;
  delegates_[id] = std::move(delegate);
  return id;
}

void PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate(int proc_id) {
  std::lock_guard lock(delegates_mutex_);
  delegates_.erase(proc_id);
  // The trampoline goes once the last delegate does; erasing an unknown id changes nothing but
  // still reaches this check.
  if (delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                      OnTopLevelWindowProc);
  }
}

bool PluginRegistrarWindows::OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                  LPARAM lparam, void* user_data, LRESULT* result) {
  auto* self = static_cast<PluginRegistrarWindows*>(user_data);
  // The copy taken under the lock lets a delegate register or unregister delegates during dispatch
  // without deadlock or invalidating the loop.
  std::map<int, WindowProcDelegate> delegates;
  {
    std::lock_guard lock(self->delegates_mutex_);
    delegates = self->delegates_;
  }
  // Map order is ascending id, so the earliest registered delegate is asked first and the first to
  // return a value decides the result.
  for (const auto& [id, delegate] : delegates) {
    if (const std::optional<LRESULT> handled = delegate(hwnd, message, wparam, lparam)) {
      *result = *handled;
      return true;
    }
  }
  return false;
}

}  // namespace flutter
