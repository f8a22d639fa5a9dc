// Files and folders by Windows path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/handle.h"

namespace platform {

// A file's attributes as Windows reports them: a file that has been written
// carries ARCHIVE; NORMAL stands alone and only for a file without any other
// attribute.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
// A junction, mount point or symbolic link: GetFileAttributesExW reports
// the link's own attributes (DIRECTORY too for one that stands for a
// folder) and does not follow it; the other name-based calls here follow it.
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;

// The part of WIN32_FILE_ATTRIBUTE_DATA the engine reads.
struct FileAttributeData {
  std::uint32_t fileAttributes = 0;
  std::uint32_t fileSizeHigh = 0;
  std::uint32_t fileSizeLow = 0;
};

// A path with a name Windows does not allow (one of <>:"|?* or a control
// character in a component) fails with ERROR_INVALID_NAME in these calls.
bool CreateDirectoryW(const std::wstring& path);
bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data);
// Deletes a file, or a symbolic link to a file itself.
bool DeleteFileW(const std::wstring& path);
// Removes an empty folder, or a junction or folder link itself, whatever
// it points to (ERROR_DIR_NOT_EMPTY for a folder that holds anything).
bool RemoveDirectoryW(const std::wstring& path);
// Fails when the destination exists, as MoveFileW does.
bool MoveFileW(const std::wstring& existingPath, const std::wstring& newPath);

// MoveFileExW flags.
inline constexpr std::uint32_t kMovefileReplaceExisting = 0x1;
inline constexpr std::uint32_t kMovefileWriteThrough = 0x8;

// Moves a file within its volume. An existing destination fails with
// ERROR_ALREADY_EXISTS, or with kMovefileReplaceExisting is replaced, unless
// it is open (ERROR_ACCESS_DENIED); a source that some handle holds without
// sharing deletion fails with ERROR_SHARING_VIOLATION, a missing one with
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing folder). With
// kMovefileWriteThrough it returns once the move is on the disk.
bool MoveFileExW(const std::wstring& existingPath, const std::wstring& newPath,
                 std::uint32_t flags);

// Access rights, sharing and dispositions of CreateFileW.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;

// CreateFileW without security attributes or template file: a handle that
// is not inherited, for ReadFile, WriteFile (platform/pipe.h) and
// FlushFileBuffers, or kInvalidHandleValue with the last error set
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED for a
// folder, ERROR_FILE_EXISTS for CREATE_NEW over anything there). ReadFile
// at the end of the file succeeds with no bytes. While a
// handle opened without kFileShareDelete is open, the file cannot be moved,
// replaced or deleted; the simulated host models that part of the sharing
// only.
Handle CreateFileW(const std::wstring& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);
bool FlushFileBuffers(Handle file);

// GetCurrentDirectoryW: the current directory into a buffer of bufferLength
// characters; returns its length without the terminator, or, when the buffer
// is too small, the length the buffer needs with the terminator; 0 on
// failure.
std::uint32_t GetCurrentDirectoryW(std::uint32_t bufferLength, wchar_t* buffer);

// A text-mode output stream appending to the file (created when missing), as
// the C runtime's _wfsopen opens it with mode "at" and _SH_DENYNO: shared for
// reading and writing but not for deletion, so that while any process holds
// it open, MoveFileW and DeleteFileW of the file fail with
// ERROR_SHARING_VIOLATION. An inheritable handle is the runtime's default: a
// child started with handle inheritance while the stream is open holds the
// file as well until it ends. Not inheritable is mode "atN". Text mode turns
// every '\n' written into CR LF. Check the stream's state: a failed open gives
// a stream in the fail state.
std::unique_ptr<std::ostream> OpenTextAppendStream(const std::wstring& path, bool inheritable);

// A binary output stream on the file, created or truncated, as the C
// runtime's "wb" opens it: no newline translation. Check the stream's state:
// a failed open (a missing folder, a name Windows refuses) gives a stream in
// the fail state.
std::unique_ptr<std::ostream> OpenBinaryWriteStream(const std::wstring& path);

// GetTempPathW: the folder for temporary files, with a trailing backslash,
// into a buffer of bufferLength characters; returns its length without the
// terminator, or, when the buffer is too small, the length the buffer needs
// with the terminator; 0 on failure. The folder need not exist.
std::uint32_t GetTempPathW(std::uint32_t bufferLength, wchar_t* buffer);
// GetTempPath2W, the same contract: for SYSTEM's processes a folder only
// SYSTEM may open ("C:\Windows\SystemTemp\"), for every other account
// GetTempPathW's folder. Windows offers it from Windows 11 and Server 2022
// on; where it does not, the call fails with ERROR_PROC_NOT_FOUND.
std::uint32_t GetTempPath2W(std::uint32_t bufferLength, wchar_t* buffer);

// A folder's entries, as FindFirstFileW and FindNextFileW list them for the
// pattern "FOLDER\*": every entry, "." and ".." among them, in no order.
struct FindData {
  std::uint32_t fileAttributes = 0;
  std::wstring fileName;
};
struct FindObject;
using FindHandle = FindObject*;
inline const FindHandle kInvalidFindHandle =
    reinterpret_cast<FindHandle>(static_cast<std::intptr_t>(-1));
// The first entry; kInvalidFindHandle with the last error set when the
// folder cannot be listed (ERROR_PATH_NOT_FOUND for a missing one).
FindHandle FindFirstFileW(const std::wstring& pattern, FindData* data);
// The next entry; false with ERROR_NO_MORE_FILES after the last.
bool FindNextFileW(FindHandle find, FindData* data);
bool FindClose(FindHandle find);
struct FindHandleFamily {
  using Value = FindHandle;
  static Value Empty() { return kInvalidFindHandle; }
  static bool Holds(Value find) { return find != kInvalidFindHandle && find != nullptr; }
  static void Close(Value find) { FindClose(find); }
};
using UniqueFindHandle = Owned<FindHandleFamily>;

// Where a Windows path lives on the host's own file system: the path itself on
// Windows, the mapped location under the simulated machine otherwise. For
// tools and tests that look at files the engine wrote; product code reaches
// files through the calls above (tests/boundary/engine_purity.py).
std::filesystem::path HostPath(const std::wstring& windowsPath);

}  // namespace platform
