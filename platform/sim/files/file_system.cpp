// Files by Windows path, mapped into the simulated machine. Errors carry the
// codes Windows gives: a missing file is kErrorFileNotFound, a missing folder
// on the way to it kErrorPathNotFound, a name Windows does not allow
// kErrorInvalidName.
//
// Of Windows' sharing, the sim models what moving, replacing and deleting a
// file depend on. Every open of a file (a CreateFileW handle, the C
// runtime's append stream) marks it with a shared open-file-description
// lock on one byte far past any data, and an open that does not share
// deletion (the append stream never does) on a second byte: MoveFileW,
// MoveFileExW and DeleteFileW look for them, so a file that any process of
// the machine holds that way cannot be moved or deleted, and an open one
// cannot be replaced. The locks go with the handle or the process that
// holds them, as Windows handles do. The runtime's file handles are
// inheritable unless the mode says "N", so the append stream's descriptor
// is close-on-exec only then: otherwise a child started with handle
// inheritance while the stream is open holds the file as well, until it
// ends.
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "object_security.h"
#include "pipes/named_pipe_end.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/links.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "security/security_memory.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::FailFromErrno;

// ENOENT names the file when its folder is there, the folder otherwise.
bool FailMissing(const std::filesystem::path& host) {
  struct stat folder {};
  const bool folderExists = ::stat(host.parent_path().c_str(), &folder) == 0;
  return Fail(folderExists ? kErrorFileNotFound : kErrorPathNotFound);
}

bool FailFor(const std::filesystem::path& host) {
  return errno == ENOENT ? FailMissing(host) : FailFromErrno();
}

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool IsForbiddenInName(wchar_t c) {
  return c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos;
}

// Whether a component of the path, below its drive, holds a character that
// Windows refuses in a name. A ':' there would name a stream of an NTFS file;
// the sim has no streams and refuses it with the rest.
// "\\.\pipe\" (any letter case) and what follows names a pipe, not a file.
bool IsPipeName(const std::wstring& path) {
  constexpr std::wstring_view kPrefix = L"\\\\.\\pipe\\";
  if (path.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::towlower(static_cast<std::wint_t>(path[i])) != static_cast<std::wint_t>(kPrefix[i])) {
      return false;
    }
  }
  return true;
}

bool HasInvalidName(const std::wstring& path) {
  const bool drive = path.size() >= 2 && path[1] == L':';
  for (std::size_t at = drive ? 2 : 0; at < path.size(); ++at) {
    if (!IsSeparator(path[at]) && IsForbiddenInName(path[at])) return true;
  }
  return false;
}

// The bytes whose locks mark a file open, and open without sharing
// deletion.
constexpr off_t kOpenMark = off_t{1} << 62;
constexpr off_t kDeleteDeniedMark = kOpenMark + 1;

flock MarkLock(short type, off_t mark) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = mark;
  lock.l_len = 1;
  return lock;
}

// Marks the file behind the descriptor (open for reading) as open, and as
// denying deletion unless it is shared.
void MarkOpen(int fd, bool sharesDeletion) {
  flock open = MarkLock(F_RDLCK, kOpenMark);
  ::fcntl(fd, F_OFD_SETLK, &open);
  if (sharesDeletion) return;
  flock denied = MarkLock(F_RDLCK, kDeleteDeniedMark);
  ::fcntl(fd, F_OFD_SETLK, &denied);
}

// Whether some open, of any process, holds the mark on the file.
bool Marked(const std::filesystem::path& host, off_t mark) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  flock probe = MarkLock(F_WRLCK, mark);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Some open denies the deletion of the file.
bool HeldOpen(const std::filesystem::path& host) {
  return Marked(host, kDeleteDeniedMark);
}

bool IsOpen(const std::filesystem::path& host) {
  return Marked(host, kOpenMark);
}

// The Windows C runtime's text mode: each '\n' is written as "\r\n".
class TextModeFileBuffer : public std::streambuf {
 public:
  explicit TextModeFileBuffer(int fd) : fd_(fd) {}
  ~TextModeFileBuffer() override {
    sync();
    ::close(fd_);
  }
  TextModeFileBuffer(const TextModeFileBuffer&) = delete;
  TextModeFileBuffer& operator=(const TextModeFileBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Put(traits_type::to_char_type(c));
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) Put(text[i]);
    return count;
  }

  int sync() override {
    std::size_t written = 0;
    while (written < pending_.size()) {
      const ssize_t count = ::write(fd_, pending_.data() + written, pending_.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        pending_.clear();
        return -1;
      }
      written += static_cast<std::size_t>(count);
    }
    pending_.clear();
    return 0;
  }

 private:
  static constexpr std::size_t kFlushAt = 4096;

  void Put(char c) {
    if (c == '\n') pending_ += '\r';
    pending_ += c;
    if (pending_.size() >= kFlushAt) sync();
  }

  const int fd_;
  std::string pending_;
};

class TextAppendStream : public std::ostream {
 public:
  explicit TextAppendStream(int fd) : std::ostream(nullptr) {
    if (fd < 0) {
      setstate(std::ios::failbit);
      return;
    }
    buffer_ = std::make_unique<TextModeFileBuffer>(fd);
    rdbuf(buffer_.get());
  }
  ~TextAppendStream() override { flush(); }

 private:
  std::unique_ptr<TextModeFileBuffer> buffer_;
};

// Opens the file for writing with the flags, creating it when missing, after
// the checks its folder's or its own security asks for; -1 with the last
// error set when it cannot be opened.
int OpenForWriting(const std::filesystem::path& host, int flags, std::uint32_t access) {
  struct stat existing {};
  if (::stat(host.c_str(), &existing) == 0) {
    if (!sim::detail::MayOpenForWriting(host, access)) return -1;
    const int fd = ::open(host.c_str(), flags);
    if (fd < 0) FailFor(host);
    return fd;
  }
  if (!sim::detail::MayCreateIn(host.parent_path(), false)) return -1;
  const int fd = ::open(host.c_str(), flags | O_CREAT, 0666);
  if (fd < 0) {
    FailFor(host);
    return -1;
  }
  sim::detail::RecordNewObject(host, false, nullptr);
  return fd;
}

// The append stream's descriptor, opened for reading too, which the shared
// lock needs; -1 with the last error set when the file cannot be opened.
int OpenHeldForAppending(const std::wstring& path, bool inheritable) {
  if (HasInvalidName(path)) {
    Fail(kErrorInvalidName);
    return -1;
  }
  const std::filesystem::path host = sim::HostPathOf(path);
  const int fd =
      OpenForWriting(host, O_RDWR | O_APPEND | (inheritable ? 0 : O_CLOEXEC), sim::kFileAppendData);
  if (fd < 0) return -1;
  MarkOpen(fd, false);
  return fd;
}

// MoveFileW and MoveFileExW. RENAME_NOREPLACE makes the check for an
// existing destination and the move one step, as they are on Windows.
bool Move(const std::wstring& existingPath, const std::wstring& newPath, std::uint32_t flags) {
  if (HasInvalidName(existingPath) || HasInvalidName(newPath)) return Fail(kErrorInvalidName);
  const std::filesystem::path from = sim::HostPathOf(existingPath);
  const std::filesystem::path to = sim::HostPathOf(newPath);
  if (HeldOpen(from)) return Fail(kErrorSharingViolation);
  const bool replace = (flags & kMovefileReplaceExisting) != 0;
  struct stat destination {};
  const bool replacing = replace && ::lstat(to.c_str(), &destination) == 0;
  if (replacing && (S_ISDIR(destination.st_mode) || IsOpen(to))) return Fail(kErrorAccessDenied);
  struct stat source {};
  if (::lstat(from.c_str(), &source) == 0 &&
      (!sim::detail::MayDelete(from) || (replacing && !sim::detail::MayDelete(to)) ||
       !sim::detail::MayCreateIn(to.parent_path(), S_ISDIR(source.st_mode)))) {
    return false;
  }
  const int moved =
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace ? 0 : RENAME_NOREPLACE);
  if (moved != 0 && errno == ENOENT) {
    struct stat source {};
    return ::lstat(from.c_str(), &source) != 0 ? FailMissing(from) : Fail(kErrorPathNotFound);
  }
  if (moved != 0) return FailFromErrno();
  if ((flags & kMovefileWriteThrough) != 0) {
    const int folder = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  return true;
}

}  // namespace

bool CreateDirectoryW(const std::wstring& path) {
  return CreateDirectoryW(path, nullptr);
}

bool CreateDirectoryW(const std::wstring& path, const SecurityAttributes* attributes) {
  if (HasInvalidName(path)) return Fail(kErrorInvalidName);
  std::optional<sim::SecurityDescriptor> given;
  if (attributes != nullptr && attributes->securityDescriptor != nullptr) {
    given = sim::detail::DescriptorFromMemory(attributes->securityDescriptor);
    if (!given) return Fail(kErrorInvalidSecurityDescr);
    if (!given->owner.empty() && !sim::detail::PrivilegeEnabled(kSeRestoreName) &&
        !sim::MayOwnWithoutPrivilege(sim::CurrentIdentity(), given->owner)) {
      return Fail(kErrorInvalidOwner);
    }
  }
  const std::filesystem::path host = sim::HostPathOf(path);
  struct stat existing {};
  if (::lstat(host.c_str(), &existing) == 0) return Fail(kErrorAlreadyExists);
  if (!sim::detail::MayCreateIn(host.parent_path(), true)) return false;
  if (::mkdir(host.c_str(), 0777) == 0) {
    sim::detail::RecordNewObject(host, true, given ? &*given : nullptr);
    return true;
  }
  // Windows blames the path for a folder missing on the way.
  if (errno == ENOENT) return Fail(kErrorPathNotFound);
  return FailFromErrno();
}

bool GetFileAttributesExW(const std::wstring& path, FileAttributeData* data) {
  if (data == nullptr) return Fail(kErrorInvalidParameter);
  if (HasInvalidName(path)) return Fail(kErrorInvalidName);
  const std::filesystem::path host = sim::HostPathOf(path);
  if (sim::detail::IsLink(host)) {
    // The link's own attributes: a folder link when what it names is one.
    struct stat target {};
    const bool folder = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    data->fileAttributes =
        kFileAttributeReparsePoint | (folder ? kFileAttributeDirectory : kFileAttributeArchive);
    data->fileSizeHigh = 0;
    data->fileSizeLow = 0;
    return true;
  }
  struct stat status {};
  if (::stat(host.c_str(), &status) != 0) return FailFor(host);
  const bool directory = S_ISDIR(status.st_mode);
  const auto size = directory ? 0u : static_cast<std::uint64_t>(status.st_size);
  data->fileAttributes = directory ? kFileAttributeDirectory : kFileAttributeArchive;
  data->fileSizeHigh = static_cast<std::uint32_t>(size >> 32);
  data->fileSizeLow = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  return true;
}

bool DeleteFileW(const std::wstring& path) {
  if (HasInvalidName(path)) return Fail(kErrorInvalidName);
  const std::filesystem::path host = sim::HostPathOf(path);
  struct stat target {};
  // A folder link is removed as a folder.
  if (sim::detail::IsLink(host) && ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    return Fail(kErrorAccessDenied);
  }
  if (HeldOpen(host)) return Fail(kErrorSharingViolation);
  struct stat existing {};
  if (::lstat(host.c_str(), &existing) == 0 && !sim::detail::MayDelete(host)) return false;
  if (::unlink(host.c_str()) == 0) return true;
  return FailFor(host);
}

bool RemoveDirectoryW(const std::wstring& path) {
  if (HasInvalidName(path)) return Fail(kErrorInvalidName);
  const std::filesystem::path host = sim::HostPathOf(path);
  struct stat existing {};
  if (::lstat(host.c_str(), &existing) != 0) return FailFor(host);
  if (!sim::detail::MayDelete(host)) return false;
  if (sim::detail::IsLink(host)) {
    if (::unlink(host.c_str()) == 0) return true;
    return FailFromErrno();
  }
  if (!S_ISDIR(existing.st_mode)) return Fail(kErrorDirectory);
  if (::rmdir(host.c_str()) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) return Fail(kErrorDirNotEmpty);
  return FailFromErrno();
}

namespace {

FindData FoundEntry(const std::filesystem::path& host, const std::string& name) {
  FindData data;
  data.fileName = sim::WideFromUtf8(name);
  data.fileAttributes = sim::detail::IsLink(host / name) ? kFileAttributeReparsePoint : 0;
  struct stat status {};
  const bool folder = ::stat((host / name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  data.fileAttributes |= folder ? kFileAttributeDirectory : kFileAttributeArchive;
  return data;
}

}  // namespace

struct FindObject {
  std::vector<FindData> entries;
  std::size_t next = 0;
};

FindHandle FindFirstFileW(const std::wstring& pattern, FindData* data) {
  if (data == nullptr || !pattern.ends_with(L"\\*")) {
    Fail(kErrorInvalidParameter);
    return kInvalidFindHandle;
  }
  const std::filesystem::path host = sim::HostPathOf(pattern.substr(0, pattern.size() - 2));
  struct stat folder {};
  if (::stat(host.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    Fail(kErrorPathNotFound);
    return kInvalidFindHandle;
  }
  auto* find = new FindObject;
  find->entries = {FoundEntry(host, "."), FoundEntry(host, "..")};
  std::error_code error;
  for (std::filesystem::directory_iterator entry(host, error), end; !error && entry != end;
       entry.increment(error)) {
    find->entries.push_back(FoundEntry(host, entry->path().filename().string()));
  }
  *data = find->entries[find->next++];
  return find;
}

bool FindNextFileW(FindHandle find, FindData* data) {
  if (find == nullptr || find == kInvalidFindHandle) return Fail(kErrorInvalidHandle);
  if (find->next >= find->entries.size()) return Fail(kErrorNoMoreFiles);
  *data = find->entries[find->next++];
  return true;
}

bool FindClose(FindHandle find) {
  if (find == nullptr || find == kInvalidFindHandle) return Fail(kErrorInvalidHandle);
  delete find;
  return true;
}

bool MoveFileW(const std::wstring& existingPath, const std::wstring& newPath) {
  return Move(existingPath, newPath, 0);
}

bool MoveFileExW(const std::wstring& existingPath, const std::wstring& newPath,
                 std::uint32_t flags) {
  if (const auto fault = sim::InjectedFault("MoveFileExW", sim::Utf8FromWide(existingPath))) {
    return Fail(*fault);
  }
  if ((flags & ~(kMovefileReplaceExisting | kMovefileWriteThrough)) != 0) {
    return Fail(kErrorInvalidParameter);
  }
  return Move(existingPath, newPath, flags);
}

Handle CreateFileW(const std::wstring& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) {
  if (const auto fault = sim::InjectedFault("CreateFileW", sim::Utf8FromWide(path))) {
    Fail(*fault);
    return kInvalidHandleValue;
  }
  if (IsPipeName(path)) {
    return sim::detail::OpenNamedPipeClient(path.c_str(), desiredAccess, shareMode,
                                            creationDisposition, flagsAndAttributes);
  }
  if (HasInvalidName(path)) {
    Fail(kErrorInvalidName);
    return kInvalidHandleValue;
  }
  if (creationDisposition != kCreateNew && creationDisposition != kCreateAlways &&
      creationDisposition != kOpenExisting) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  const std::filesystem::path host = sim::HostPathOf(path);
  struct stat before {};
  if (creationDisposition == kCreateNew && ::lstat(host.c_str(), &before) == 0) {
    Fail(kErrorFileExists);
    return kInvalidHandleValue;
  }
  const bool existed = ::stat(host.c_str(), &before) == 0;
  const bool writes = (desiredAccess & kGenericWrite) != 0;
  const bool creates = !existed && creationDisposition != kOpenExisting;
  if ((existed && writes && !sim::detail::MayOpenForWriting(host, sim::kFileWriteData)) ||
      (creates && !sim::detail::MayCreateIn(host.parent_path(), false))) {
    return kInvalidHandleValue;
  }
  // Opened for reading whatever the access, which the marks need.
  int flags = O_CLOEXEC | (writes ? O_RDWR : O_RDONLY);
  if (creationDisposition == kCreateAlways) flags |= O_CREAT | O_TRUNC;
  if (creationDisposition == kCreateNew) flags |= O_CREAT | O_EXCL;
  const int fd = ::open(host.c_str(), flags, 0666);
  if (fd < 0) {
    FailFor(host);
    return kInvalidHandleValue;
  }
  if (creates) sim::detail::RecordNewObject(host, false, nullptr);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
    ::close(fd);
    Fail(kErrorAccessDenied);
    return kInvalidHandleValue;
  }
  MarkOpen(fd, (shareMode & kFileShareDelete) != 0);
  sim::detail::KernelObject object;
  object.kind = sim::detail::KernelObject::Kind::kFile;
  object.access = desiredAccess;
  object.pipe = std::make_shared<sim::detail::PipeEnd>(fd);
  // CREATE_ALWAYS over an existing file succeeds and says so.
  sim::detail::SetLastError(existed && creationDisposition == kCreateAlways ? kErrorAlreadyExists
                                                                            : 0);
  return sim::detail::AddHandle(std::move(object));
}

bool FlushFileBuffers(Handle file) {
  const std::optional<sim::detail::KernelObject> object = sim::detail::LookupHandle(file);
  if (!object) return false;
  if (object->kind == sim::detail::KernelObject::Kind::kNamedPipe) {
    return sim::detail::FlushNamedPipe(*object->namedPipe);
  }
  if (object->kind != sim::detail::KernelObject::Kind::kFile) return Fail(kErrorInvalidHandle);
  if ((object->access & kGenericWrite) == 0) return Fail(kErrorAccessDenied);
  if (::fsync(object->pipe->fd) != 0) return FailFromErrno();
  return true;
}

std::unique_ptr<std::ostream> OpenTextAppendStream(const std::wstring& path, bool inheritable) {
  return std::make_unique<TextAppendStream>(OpenHeldForAppending(path, inheritable));
}

std::unique_ptr<std::ostream> OpenBinaryWriteStream(const std::wstring& path) {
  auto stream = std::make_unique<std::ofstream>();
  if (HasInvalidName(path)) {
    Fail(kErrorInvalidName);
    stream->setstate(std::ios::failbit);
    return stream;
  }
  const std::filesystem::path host = sim::HostPathOf(path);
  // Checked and created here; the stream then opens what is there.
  const int fd = OpenForWriting(host, O_WRONLY | O_CLOEXEC, sim::kFileWriteData);
  if (fd < 0) {
    stream->setstate(std::ios::failbit);
    return stream;
  }
  ::close(fd);
  stream->open(host, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!*stream) FailFor(host);
  return stream;
}

namespace {

std::uint32_t CopyPath(const std::wstring& path, std::uint32_t bufferLength, wchar_t* buffer) {
  if (buffer == nullptr || path.size() >= bufferLength) {
    return static_cast<std::uint32_t>(path.size() + 1);
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = L'\0';
  return static_cast<std::uint32_t>(path.size());
}

bool RunsAsSystem() {
  return sim::CurrentIdentity().account == sim::Account::kSystem;
}

}  // namespace

// The TMP variable of Windows' default profiles: the desktop user's local
// application data, and the Windows folder's for SYSTEM.
std::uint32_t GetTempPathW(std::uint32_t bufferLength, wchar_t* buffer) {
  return CopyPath(
      RunsAsSystem() ? L"C:\\Windows\\Temp\\" : L"C:\\Users\\me\\AppData\\Local\\Temp\\",
      bufferLength, buffer);
}

// A fault rule on it stands for a Windows that lacks the call.
std::uint32_t GetTempPath2W(std::uint32_t bufferLength, wchar_t* buffer) {
  if (const auto fault = sim::InjectedFault("GetTempPath2W", "")) {
    Fail(*fault);
    return 0;
  }
  if (!RunsAsSystem()) return GetTempPathW(bufferLength, buffer);
  return CopyPath(L"C:\\Windows\\SystemTemp\\", bufferLength, buffer);
}

std::filesystem::path HostPath(const std::wstring& windowsPath) {
  return sim::HostPathOf(windowsPath);
}

}  // namespace platform
