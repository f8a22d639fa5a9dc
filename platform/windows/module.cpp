/*
 * Reads a module's file path in wide or narrow characters. It returns the SDK's count of
 * characters written, and truncation behaves as Windows defines it.
 */
#include "platform/module.h"

#include <windows.h>

namespace platform {

std::uint32_t GetModuleFileNameW(Module module, wchar_t* fileName, std::uint32_t size) {
  return ::GetModuleFileNameW(reinterpret_cast<HMODULE>(module), fileName, size);
}

std::uint32_t GetModuleFileNameA(Module module, char* fileName, std::uint32_t size) {
  return ::GetModuleFileNameA(reinterpret_cast<HMODULE>(module), fileName, size);
}

}  // namespace platform
