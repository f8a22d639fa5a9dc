// The modules (the program and the libraries) loaded in the process.
#pragma once

#include <cstdint>

namespace platform {

// HMODULE. Null stands for the running program's executable.
using Module = void*;

// GetModuleFileNameW and GetModuleFileNameA: the module's full path into a
// buffer of size characters. Returns the length copied without the
// terminator. A buffer too small gets the path cut to size - 1 characters and
// a terminator; the call then returns size and sets ERROR_INSUFFICIENT_BUFFER.
// Returns 0 on failure.
std::uint32_t GetModuleFileNameW(Module module, wchar_t* fileName, std::uint32_t size);
std::uint32_t GetModuleFileNameA(Module module, char* fileName, std::uint32_t size);

}  // namespace platform
