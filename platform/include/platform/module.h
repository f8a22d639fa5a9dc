// The modules (the program and the libraries) loaded in the process.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// HMODULE. Null stands for the running program's executable.
struct ModuleObject;
using Module = ModuleObject*;

// GetModuleFileNameW and GetModuleFileNameA: the module's full path into a
// buffer of size characters. Returns the length copied without the
// terminator. A buffer too small gets the path cut to size - 1 characters and
// a terminator; the call then returns size and sets ERROR_INSUFFICIENT_BUFFER.
// Returns 0 on failure.
std::uint32_t GetModuleFileNameW(Module module, wchar_t* fileName, std::uint32_t size);
std::uint32_t GetModuleFileNameA(Module module, char* fileName, std::uint32_t size);

inline constexpr std::uint32_t kErrorProcNotFound = 127;

// FARPROC: an exported function, to be cast to its real type. Windows
// declares it returning INT_PTR; void() is the function type that casts to
// every other one without a warning.
using FarProc = void (*)();

// LoadLibraryW: the library at a full path, or a file name searched for as
// Windows searches (the program's folder, the system folder, the current
// folder). Null on failure: ERROR_MOD_NOT_FOUND when there is no such file,
// ERROR_BAD_EXE_FORMAT when the file is no library. Loading a library again
// gives the same module; each load needs its FreeLibrary.
Module LoadLibraryW(const wchar_t* fileName);
// Null with ERROR_PROC_NOT_FOUND when the module exports no such function.
FarProc GetProcAddress(Module module, const char* procName);
bool FreeLibrary(Module module);

// A module from LoadLibraryW, freed once.
using UniqueModule = Owned<NullableHandleFamily<Module, FreeLibrary>>;

}  // namespace platform
