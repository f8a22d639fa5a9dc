// Junctions and symbolic links on the simulated host, made as Windows lets
// an account make them: a junction (a mount point standing for a folder) by
// any account that may create a folder at its place, a symbolic link only
// with the create-symbolic-link privilege, which administrators and SYSTEM
// hold (ERROR_PRIVILEGE_NOT_HELD otherwise). Name-based calls follow them;
// GetFileAttributesExW reports the link itself as a reparse point;
// DeleteFileW and RemoveDirectoryW remove the link, not what it points to.
// A link is a host symbolic link whose text the sim marks as its own, so
// that what a test places from the host with `ln -s` stays a plain file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::sim {

inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

bool CreateJunction(const std::wstring& link, const std::wstring& targetFolder);
bool CreateSymbolicLink(const std::wstring& link, const std::wstring& target);

namespace detail {

// Whether the host path is a link the sim made.
bool IsLink(const std::filesystem::path& host);

}  // namespace detail

}  // namespace platform::sim
