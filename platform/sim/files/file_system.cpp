// Files by Windows path, mapped into the simulated machine. Errors carry the
// codes Windows gives: a missing file is kErrorFileNotFound, a missing folder
// on the way to it kErrorPathNotFound, a name Windows does not allow
// kErrorInvalidName.
//
// The C runtime's append stream denies others the deletion of its file. The
// sim marks such a file with a shared open-file-description lock for as long
// as the stream is open; MoveFileW and DeleteFileW look for one, so a file
// that any process of the machine holds that way cannot be moved or deleted.
// The lock goes with the process that holds it, as a Windows handle does.
// The runtime's file handles are inheritable unless the mode says "N", so the
// descriptor is close-on-exec only then: otherwise a child started with
// handle inheritance while the stream is open holds the file as well, until
// it ends.
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <streambuf>
#include <string_view>

#include "object_security.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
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
bool HasInvalidName(const std::wstring& path) {
  const bool drive = path.size() >= 2 && path[1] == L':';
  for (std::size_t at = drive ? 2 : 0; at < path.size(); ++at) {
    if (!IsSeparator(path[at]) && IsForbiddenInName(path[at])) return true;
  }
  return false;
}

// A lock of the given type over the whole file.
flock WholeFile(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Whether some append stream, of any process, holds the file open.
bool HeldOpen(const std::filesystem::path& host) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  flock probe = WholeFile(F_WRLCK);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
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
  const int fd = OpenForWriting(host, O_RDWR | O_APPEND | (inheritable ? 0 : O_CLOEXEC),
                                 sim::kFileAppendData);
  if (fd < 0) return -1;
  flock shared = WholeFile(F_RDLCK);
  ::fcntl(fd, F_OFD_SETLK, &shared);
  return fd;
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
  if (HeldOpen(host)) return Fail(kErrorSharingViolation);
  struct stat existing {};
  if (::lstat(host.c_str(), &existing) == 0 && !sim::detail::MayDelete(host)) return false;
  if (::unlink(host.c_str()) == 0) return true;
  return FailFor(host);
}

bool MoveFileW(const std::wstring& existingPath, const std::wstring& newPath) {
  if (HasInvalidName(existingPath) || HasInvalidName(newPath)) return Fail(kErrorInvalidName);
  const std::filesystem::path from = sim::HostPathOf(existingPath);
  const std::filesystem::path to = sim::HostPathOf(newPath);
  if (HeldOpen(from)) return Fail(kErrorSharingViolation);
  struct stat source {};
  if (::lstat(from.c_str(), &source) == 0 &&
      (!sim::detail::MayDelete(from) ||
       !sim::detail::MayCreateIn(to.parent_path(), S_ISDIR(source.st_mode)))) {
    return false;
  }
  // RENAME_NOREPLACE: the check for an existing destination and the move are
  // one step, as they are on Windows.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    struct stat source {};
    return ::lstat(from.c_str(), &source) != 0 ? FailMissing(from) : Fail(kErrorPathNotFound);
  }
  return FailFromErrno();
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
