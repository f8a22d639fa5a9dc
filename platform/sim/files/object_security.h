// The security of files and folders on the simulated host. Not part of any
// interface.
//
// Security is modelled from C:\ProgramData and C:\Program Files down, and
// below any folder given a descriptor of its own: there a file or folder has
// an owner and a DACL. C:\Program Files has the part of Windows' descriptor
// that the checks depend on (SYSTEM and Administrators full control, Users
// read and execute, protected), so that only they may place, change or
// remove anything in it.
// C:\ProgramData has the descriptor Windows gives it (SYSTEM and
// Administrators full control, Users read and execute, Users may create
// files and folders, Creator Owner full control of what it creates). An
// object created through the sim keeps its descriptor in the host file's
// extended attribute "user.norvane.security" (SDDL text), so it moves and
// goes with the file; an object the sim did not create (placed from the
// host) reads as created by SYSTEM, with what its folder hands down.
// Elsewhere an object reads as owned by SYSTEM.
//
// Creating, writing, deleting, moving and changing security are checked
// where a program chose a descriptor (a protected DACL, or entries of its
// own, set by CreateDirectoryW or SetNamedSecurityInfoW) on the object or a
// folder above it. Below what C:\ProgramData's defaults alone decide every
// account may still do all of it, as the sim allowed before it kept
// owners: on Windows a standard user could not write or delete there what
// another account created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/sim/security.h"

namespace platform::sim::detail {

// The object's descriptor; nothing outside the modelled part.
std::optional<SecurityDescriptor> EffectiveDescriptor(const std::filesystem::path& host);

// Checks of the calling process; false with ERROR_ACCESS_DENIED set when it
// may not.
bool MayCreateIn(const std::filesystem::path& folder, bool newFolder);
bool MayOpenForWriting(const std::filesystem::path& host, std::uint32_t access);
bool MayDelete(const std::filesystem::path& host);

// Gives an object the calling process has just created its descriptor: the
// one given, completed by what its folder hands down.
void RecordNewObject(const std::filesystem::path& host, bool folder,
                     const SecurityDescriptor* given);

}  // namespace platform::sim::detail
