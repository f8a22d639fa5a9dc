// The registration function that the application's generated plugin
// registrant calls for the plugin class TaviloPlugin.
#ifndef TAVILO_PACKAGE_TAVILO_PLUGIN_H_
#define TAVILO_PACKAGE_TAVILO_PLUGIN_H_

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

FLUTTER_PLUGIN_EXPORT void TaviloPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#endif  // TAVILO_PACKAGE_TAVILO_PLUGIN_H_
