// Machine-wide named objects on the simulated host kept as files in the
// machine's folder: every handle holds a shared open-file-description lock
// on the object's file, which goes with the handle or with its process, so
// that the object is in being while some handle of any process holds it.
// Not part of any interface.
#pragma once

#include <filesystem>
#include <string>

namespace platform::sim::detail {

// The file of an object named name in the machine's folder kind: every
// byte of the name spelled out, as the host file system may fold letter
// case.
std::filesystem::path NamedObjectFile(const char* kind, const std::wstring& name);

// Some handle of any process holds the object.
bool NamedObjectInBeing(const std::filesystem::path& file);

// A descriptor on the file, created when missing, that holds the shared
// lock; -1 with the last error set when it cannot be had.
int HoldNamedObject(const std::filesystem::path& file);

}  // namespace platform::sim::detail
