/*
 * Loads and frees libraries and looks up their exports, casting the boundary's Module and FarProc
 * to and from the SDK's types.
 */
#include <windows.h>

#include "platform/module.h"

namespace platform {

static_assert(kErrorProcNotFound == ERROR_PROC_NOT_FOUND);

Module LoadLibraryW(const wchar_t* fileName) {
  return reinterpret_cast<Module>(::LoadLibraryW(fileName));
}

// A null result means the name was not found; GetLastError then reports kErrorProcNotFound.
FarProc GetProcAddress(Module module, const char* procName) {
  return reinterpret_cast<FarProc>(::GetProcAddress(reinterpret_cast<HMODULE>(module), procName));
}

bool FreeLibrary(Module module) {
  return ::FreeLibrary(reinterpret_cast<HMODULE>(module)) != FALSE;
}

}  // namespace platform
