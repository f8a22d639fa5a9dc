// A plugin's registrar: the messenger it talks through, and the plugins it
// owns until the embedding destroys it.
#pragma once

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "flutter/binary_messenger.h"

namespace flutter {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar);
  virtual ~PluginRegistrar();
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }
  // The registrar owns the plugin from here on.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }
  // Destroys the plugins, before the derived registrar's own members go.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper per embedding registrar, made on first request and destroyed
// with the embedding's registrar.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();

  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    std::lock_guard lock(mutex_);
    auto found = registrars_.find(registrar_ref);
    if (found != registrars_.end()) return static_cast<T*>(found->second.get());
    auto made = std::make_unique<T>(registrar_ref);
    T* registrar = made.get();
    registrars_.emplace(registrar_ref, std::move(made));
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, OnRegistrarDestroyed);
    return registrar;
  }

  void Reset();

 private:
  PluginRegistrarManager() = default;
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::mutex mutex_;
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter
