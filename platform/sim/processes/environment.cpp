// The environment of a process of the simulated machine is its Linux
// environment, in the host's UTF-8; changes are serialised with the copy a
// process start takes of it.
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "sim_internal.h"

namespace platform {

namespace {

// Converts ANSI text through wide characters into UTF-8, the encoding the Linux environment holds
// names and values in.
std::string HostText(const char* ansi) {
  return sim::Utf8FromWide(AnsiToWide(ansi));
}

// A name must be non-empty and have no '=' after its first character; the search starts at name +
// 1, so a leading '=' is accepted.
bool IsVariableName(const char* name) {
  return name != nullptr && *name != '\0' && std::strchr(name + 1, '=') == nullptr;
}

}  // namespace

namespace sim::detail {

std::mutex& EnvironmentMutex() {
  // The mutex is allocated and never deleted, so it is never destroyed and stays lockable however
  // late in shutdown a caller comes.
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

}  // namespace sim::detail

bool SetEnvironmentVariableA(const char* name, const char* value) {
  if (!IsVariableName(name)) return sim::detail::Fail(kErrorInvalidParameter);
  const std::string hostName = HostText(name);
  const std::lock_guard<std::mutex> lock(sim::detail::EnvironmentMutex());
  // A null value removes the variable; removing one that is not set still reports success.
  if (value == nullptr) {
    ::unsetenv(hostName.c_str());
    return true;
  }
  if (::setenv(hostName.c_str(), HostText(value).c_str(), 1) != 0) {
    return sim::detail::FailFromErrno();
  }
  return true;
}

std::uint32_t GetEnvironmentVariableA(const char* name, char* buffer, std::uint32_t size) {
  if (!IsVariableName(name)) {
    sim::detail::SetLastError(kErrorEnvvarNotFound);
    return 0;
  }
  std::string value;
  {
    const std::lock_guard<std::mutex> lock(sim::detail::EnvironmentMutex());
    // The value is converted and copied out while the lock is held, since a setenv from another
    // thread could replace the string getenv returned.
    const char* found = std::getenv(HostText(name).c_str());
    if (found == nullptr) {
      sim::detail::SetLastError(kErrorEnvvarNotFound);
      return 0;
    }
    value = WideToAnsi(sim::WideFromUtf8(found));
  }
  // Value "abc" with size 3 returns 4 and copies nothing; with size 4 it copies "abc" and its
  // terminator and returns 3.
  if (buffer == nullptr || value.size() >= size)
    return static_cast<std::uint32_t>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<std::uint32_t>(value.size());
}

}  // namespace platform
