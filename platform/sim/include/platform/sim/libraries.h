// Library files of the simulated machine. A file whose first line is
// "norvane-sim library NAME" stands for the library the sim implements under
// NAME ("wintun"): LoadLibraryW of it gives a module whose exports are the
// sim's own functions, acting on the machine. Tests and norvane-sim place
// such files where the engine looks for the real ones; any other file is no
// library (ERROR_BAD_EXE_FORMAT).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

inline constexpr char kLibraryMarker[] = "norvane-sim library ";

// The names of the libraries the sim implements.
std::vector<std::string> SimLibraryNames();

// Writes the library file for NAME at the Windows path, creating its folder;
// false for a name the sim does not implement or a file that cannot be
// written.
bool PlaceSimLibrary(const std::wstring& windowsPath, std::string_view name);

}  // namespace platform::sim
