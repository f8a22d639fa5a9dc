/*
 * Implements the platform file-system calls on Windows, most by passing wide paths and flags
 * straight to Win32 and turning BOOL results into bool. Enumeration runs FindFirstFileW, then
 * FindNextFileW until it returns false, then FindClose on the same handle, copying each match into
 * FindData. Text append streams come from the C runtime, wrapped in a libstdc++ stdio_filebuf
 * owned by a local stream class; binary overwrite streams are std::ofstream. GetTempPath2W is
 * looked up in kernel32 at run time.
 */
#include "platform/file_system.h"

#include <share.h>
#include <stdio.h>

#include <ext/stdio_filebuf.h>
#include <fstream>

#include <windows.h>

#include "native_handle.h"

namespace platform {

namespace {

// An output stream on a stream of the C runtime, which it closes; a null
// stream gives a stream in the fail state.
class RuntimeFileStream : public std::ostream {
 public:
  // Constructing with a null buffer leaves badbit set; rdbuf below installs the real buffer and
  // clears the state, so only a null file keeps a failed stream.
  explicit RuntimeFileStream(std::FILE* file) : std::ostream(nullptr), file_(file) {
    if (file_ == nullptr) {
      setstate(std::ios::failbit);
      return;
    }
    // The buffer writes through the already-open FILE in append mode.
    buffer_ =
        std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file_, std::ios::out | std::ios::app);
    rdbuf(buffer_.get());
  }
  // Flushes first so buffered text reaches the FILE, then destroys the buffer, which does not
  // close a FILE it was given, and only then closes the FILE itself.
  ~RuntimeFileStream() override {
    flush();
    buffer_.reset();
    if (file_ != nullptr) std::fclose(file_);
  }
  RuntimeFileStream(const RuntimeFileStream&) = delete;
  RuntimeFileStream& operator=(const RuntimeFileStream&) = delete;

 private:
  std::FILE* const file_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace

// Callers pass these platform constants straight to the Win32 calls below, so each must equal its
// Windows value; a mismatch stops the build.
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
static_assert(kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(kErrorFileExists == ERROR_FILE_EXISTS);
static_assert(kErrorDirNotEmpty == ERROR_DIR_NOT_EMPTY);
static_assert(kCreateNew == CREATE_NEW);
static_assert(kCreateAlways == CREATE_ALWAYS);
static_assert(kOpenExisting == OPEN_EXISTING);

bool CreateDirectoryW(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) != FALSE;
}

namespace {

// Copies only the attributes and the file name; other fields of the Win32 record are dropped.
void CopyFound(const WIN32_FIND_DATAW& found, FindData* data) {
  data->fileAttributes = found.dwFileAttributes;
  data->fileName = found.cFileName;
}

}  // namespace

FindHandle FindFirstFileW(const std::wstring& pattern, FindData* data) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
  // On failure data is left untouched and the caller can read the reason from GetLastError.
  if (find == INVALID_HANDLE_VALUE) return kInvalidFindHandle;
  CopyFound(found, data);
  return static_cast<FindHandle>(find);
}

bool FindNextFileW(FindHandle find, FindData* data) {
  WIN32_FIND_DATAW found{};
  // Returns false both at the end of the listing and on error; GetLastError reports
  // ERROR_NO_MORE_FILES in the first case.
  if (!::FindNextFileW(find, &found)) return false;
  CopyFound(found, data);
  return true;
}

bool FindClose(FindHandle find) {
  return ::FindClose(find) != FALSE;
}

bool RemoveDirectoryW(const std::wstring& path) {
  return ::RemoveDirectoryW(path.c_str()) != FALSE;
}

bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data) {
  WIN32_FILE_ATTRIBUTE_DATA found{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &found)) {
    return false;
  }
  // The size arrives split in two 32-bit halves; a 5 GiB file (0x140000000 bytes) gives high 1 and
  // low 0x40000000.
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
  // Passes no security attributes and no template file.
  return FromNative(::CreateFileW(path.c_str(), desiredAccess, shareMode, nullptr,
                                  creationDisposition, flagsAndAttributes, nullptr));
}

bool FlushFileBuffers(Handle file) {
  return ::FlushFileBuffers(file) != FALSE;
}

// The C runtime's _SH_DENYNO shares the file for reading and writing but not
// for deletion; its text mode writes each '\n' as CR LF, as the file buffer
// writes through the stream's descriptor.
std::unique_ptr<std::ostream> OpenTextAppendStream(const std::wstring& path, bool inheritable) {
  // With inheritable false the mode "atN" adds the runtime's N flag, which keeps child processes
  // from inheriting the handle; a failed open yields a stream in the fail state.
  return std::make_unique<RuntimeFileStream>(
      ::_wfsopen(path.c_str(), inheritable ? L"at" : L"atN", _SH_DENYNO));
}

// libstdc++ opens a wide path with _wfopen "wb".
std::unique_ptr<std::ostream> OpenBinaryWriteStream(const std::wstring& path) {
  // Truncates any existing content and writes bytes untranslated; a failed open leaves the stream
  // in the fail state.
  return std::make_unique<std::ofstream>(path.c_str(),
                                         std::ios::out | std::ios::binary | std::ios::trunc);
}

std::uint32_t GetTempPathW(std::uint32_t bufferLength, wchar_t* buffer) {
  return ::GetTempPathW(bufferLength, buffer);
}

// MinGW's headers do not declare it yet; kernel32 exports it where Windows
// has it.
std::uint32_t GetTempPath2W(std::uint32_t bufferLength, wchar_t* buffer) {
  using GetTempPath2WFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  // kernel32 is loaded in every Win32 process, so this lookup takes no reference that needs
  // freeing.
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  // Casting through void (*)() keeps GCC from warning about converting between unrelated function
  // pointer types.
  const auto function = kernel32 == nullptr
                            ? nullptr
                            : reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(kernel32, "GetTempPath2W")));
  // Setting the last error lets callers treat a missing function like any other failed call
  // returning zero.
  if (function == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return function(bufferLength, buffer);
}

// Windows paths need no translation, so the wide string becomes the path unchanged.
std::filesystem::path HostPath(const std::wstring& windowsPath) {
  return windowsPath;
}

}  // namespace platform
