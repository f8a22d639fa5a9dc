/*
 * Maps an object name to a file in a machine folder, tells whether any open file description holds
 * a lock on that file, and takes a shared lock to hold the object. The file name spells every
 * UTF-8 byte of the name as two lowercase hex digits, so L"Ab" becomes "4162".
 */
#include "sync/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "sim_internal.h"

namespace platform::sim::detail {

namespace {

// l_start and l_len stay zero from value-initialisation; a length of zero from the file's start
// covers the whole file, however long it grows.
flock WholeFileLock(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

std::filesystem::path NamedObjectFile(const char* kind, const std::wstring& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (const unsigned char c : Utf8FromWide(name)) {
    file += kHex[c >> 4];
    file += kHex[c & 0xF];
  }
  return MachineDir() / kind / file;
}

bool NamedObjectInBeing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  flock probe = WholeFileLock(F_WRLCK);
  // A write-lock probe conflicts with any shared lock held by another open file description; the
  // description just opened here holds none, so every lock found belongs to some holder. A missing
  // file gives false.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

int HoldNamedObject(const std::filesystem::path& file) {
  std::error_code error;
  // A failure here is not reported on its own; open then fails and its errno sets the last error.
  std::filesystem::create_directories(file.parent_path(), error);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    FailFromErrno();
    return -1;
  }
  flock shared = WholeFileLock(F_RDLCK);
  // F_OFD_SETLK does not block; a shared lock is refused only while some description holds a write
  // lock.
  if (::fcntl(fd, F_OFD_SETLK, &shared) != 0) {
    ::close(fd);
    FailFromErrno();
    return -1;
  }
  return fd;
}

}  // namespace platform::sim::detail
