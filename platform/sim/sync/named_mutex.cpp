// Named mutexes on the simulated host, machine-wide: a name is a file in the
// machine's folder, and every handle to the mutex holds a shared
// open-file-description lock on it, which goes with the handle or with its
// process, as the object goes with its last handle. Names are compared with
// their letter case, as Windows documents for them. Nothing takes ownership
// of one here.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/sync.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::KernelObject;

constexpr std::wstring_view kGlobalPrefix = L"Global\\";

// The host file system may fold letter case: each byte is spelled out.
std::filesystem::path MutexFile(const std::wstring& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  for (const unsigned char c : sim::Utf8FromWide(name)) {
    file += kHex[c >> 4];
    file += kHex[c & 0xF];
  }
  return sim::MachineDir() / "mutexes" / file;
}

flock SharedLock(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Some handle of any process holds the mutex.
bool InBeing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  flock probe = SharedLock(F_WRLCK);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

Handle HoldMutex(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    sim::detail::FailFromErrno();
    return nullptr;
  }
  flock shared = SharedLock(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &shared) != 0) {
    ::close(fd);
    sim::detail::FailFromErrno();
    return nullptr;
  }
  KernelObject object;
  object.kind = KernelObject::Kind::kMutex;
  object.pipe = std::make_shared<sim::detail::PipeEnd>(fd);
  return sim::detail::AddHandle(std::move(object));
}

bool MayCreateGlobal() {
  const sim::Identity identity = sim::CurrentIdentity();
  return identity.account == sim::Account::kSystem || identity.elevated;
}

}  // namespace

Handle CreateMutexW(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const std::filesystem::path file = MutexFile(name);
  const bool existed = InBeing(file);
  if (!existed && std::wstring_view(name).starts_with(kGlobalPrefix) && !MayCreateGlobal()) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  const Handle handle = HoldMutex(file);
  if (handle != nullptr) sim::detail::SetLastError(existed ? kErrorAlreadyExists : 0);
  return handle;
}

Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name) {
  static_cast<void>(desiredAccess);
  if (name == nullptr) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const std::filesystem::path file = MutexFile(name);
  if (!InBeing(file)) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  return HoldMutex(file);
}

}  // namespace platform
