#include "platform/file_system.h"

#include <fstream>

#include <windows.h>

namespace platform {

static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kFileAttributeArchive == FILE_ATTRIBUTE_ARCHIVE);
static_assert(kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(kMovefileReplaceExisting == MOVEFILE_REPLACE_EXISTING);
static_assert(kMovefileWriteThrough == MOVEFILE_WRITE_THROUGH);
static_assert(kGenericRead == GENERIC_READ);
static_assert(kGenericWrite == GENERIC_WRITE);
static_assert(kFileShareRead == FILE_SHARE_READ);
static_assert(kFileShareWrite == FILE_SHARE_WRITE);
static_assert(kFileShareDelete == FILE_SHARE_DELETE);
static_assert(kCreateAlways == CREATE_ALWAYS);
static_assert(kOpenExisting == OPEN_EXISTING);

bool CreateDirectoryW(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) != FALSE;
}

bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data) {
  WIN32_FILE_ATTRIBUTE_DATA found{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) {
    return false;
  }
  data->fileAttributes = found.dwFileAttributes;
  data->fileSizeHigh = found.nFileSizeHigh;
  data->fileSizeLow = found.nFileSizeLow;
  return true;
}

bool DeleteFileW(const std::wstring& path) {
  return ::DeleteFileW(path.c_str()) != FALSE;
}

bool MoveFileW(const std::wstring& existingPath, const std::wstring& newPath) {
  return ::MoveFileW(existingPath.c_str(), newPath.c_str()) != FALSE;
}

bool MoveFileExW(const std::wstring& existingPath, const std::wstring& newPath,
                 std::uint32_t flags) {
  return ::MoveFileExW(existingPath.c_str(), newPath.c_str(), flags) != FALSE;
}

Handle CreateFileW(const std::wstring& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) {
  return ::CreateFileW(path.c_str(), desiredAccess, shareMode, nullptr, creationDisposition,
                       flagsAndAttributes, nullptr);
}

bool FlushFileBuffers(Handle file) {
  return ::FlushFileBuffers(static_cast<HANDLE>(file)) != FALSE;
}

// libstdc++ opens a wide path with the C runtime's _wfopen, which shares the
// file for reading and writing but not for deletion (_SH_DENYNO) and, in the
// runtime's default text mode, writes each '\n' as CR LF.
std::unique_ptr<std::ostream> OpenTextAppendStream(const std::wstring& path) {
  return std::make_unique<std::ofstream>(path.c_str(), std::ios::out | std::ios::app);
}

// libstdc++ opens a wide path with _wfopen "wb".
std::unique_ptr<std::ostream> OpenBinaryWriteStream(const std::wstring& path) {
  return std::make_unique<std::ofstream>(path.c_str(),
                                         std::ios::out | std::ios::binary | std::ios::trunc);
}

std::uint32_t GetTempPathW(std::uint32_t bufferLength, wchar_t* buffer) {
  return ::GetTempPathW(bufferLength, buffer);
}

std::filesystem::path HostPath(const std::wstring& windowsPath) {
  return windowsPath;
}

}  // namespace platform
