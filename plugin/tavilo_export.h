// What the plugin library exports.
#pragma once

#if defined(_WIN32)
#if defined(TAVILO_PLUGIN_LIBRARY)
#define TAVILO_EXPORT __declspec(dllexport)
#else
#define TAVILO_EXPORT __declspec(dllimport)
#endif
#else
#define TAVILO_EXPORT __attribute__((visibility("default")))
#endif
