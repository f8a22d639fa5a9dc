// The product data folder "C:\ProgramData\Norvane" and what the engine keeps
// in it, made and checked as the service's own: under C:\ProgramData any
// user may create folders and files and owns what it creates, so nothing
// found there is trusted by its name. A junction, mount point or symbolic
// link is never followed (nothing is written through it and the security
// of what it points to is left alone); it is removed, logged. Lines go to
// the log the caller gives, so that the service can keep them until its
// log's folder is safe.
#pragma once

#include <functional>
#include <string>

namespace norvane {

using LogLine = std::function<void(const std::string&)>;

// Makes the folder the engine's own: a link in its place is removed; the
// folder is created with owner Administrators and a protected access list
// giving SYSTEM and Administrators full control and Users read and execute,
// or, when it exists, taken back (owner, by privilege where need be, then
// the list). False, logged, when it cannot be made so.
bool SecureDataFolder(const std::wstring& folder, const LogLine& log);
// The same with SYSTEM and Administrators alone in the access list, for
// what no other account may read.
bool SecurePrivateFolder(const std::wstring& folder, const LogLine& log);

// Whether a link (a reparse point) is at the path; the link is not
// followed.
bool IsReparsePoint(const std::wstring& path);

// Leaves at the path of an entry of a secured folder nothing the engine
// did not make: a link, or an entry neither SYSTEM nor Administrators own
// (its planter could read and change it), is removed, logged with what
// names it. False when such an entry is still there.
bool RemoveUntrustedEntry(const std::wstring& path, const std::string& what, const LogLine& log);

// Removes whatever file or link is at the path, so that the next create
// makes the caller's own; false when something is still there.
bool ClearForCreate(const std::wstring& path);

}  // namespace norvane
