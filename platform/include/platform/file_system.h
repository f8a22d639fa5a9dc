// Files and folders by Windows path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace platform {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// The part of WIN32_FILE_ATTRIBUTE_DATA the engine reads.
struct FileAttributeData {
  std::uint32_t fileAttributes = 0;
  std::uint32_t fileSizeHigh = 0;
  std::uint32_t fileSizeLow = 0;
};

bool CreateDirectoryW(const std::wstring& path);
bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data);
bool DeleteFileW(const std::wstring& path);
// Fails when the destination exists, as MoveFileW does.
bool MoveFileW(const std::wstring& existingPath, const std::wstring& newPath);

// A text-mode output stream appending to the file (created when missing),
// opened with sharing that denies nothing. Text mode turns every '\n' written
// into CR LF. Check the stream's state: a failed open gives a stream in the
// fail state.
std::unique_ptr<std::ostream> OpenTextAppendStream(const std::wstring& path);

// Where a Windows path lives on the host's own file system: the path itself on
// Windows, the mapped location under the simulated machine otherwise. For
// tools and tests that look at files the engine wrote.
std::filesystem::path HostPath(const std::wstring& windowsPath);

}  // namespace platform
