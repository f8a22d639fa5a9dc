// Module names on the simulated host: the running program's (the null
// module). Any other handle, a library from LoadLibraryW included, fails as
// one that names no module.
#include "platform/module.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/handle.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "sim_internal.h"

namespace platform {

namespace {

std::uint32_t NoSuchModule() {
  sim::detail::SetLastError(kErrorModNotFound);
  return 0;
}

template <class Char>
std::uint32_t CopyTruncated(const std::basic_string<Char>& name, Char* buffer, std::uint32_t size) {
  if (name.empty()) return 0;
  const bool fits = name.size() < size;
  if (!fits) sim::detail::SetLastError(kErrorInsufficientBuffer);
  if (size == 0) return 0;
  const std::size_t copied = fits ? name.size() : size - 1;
  name.copy(buffer, copied);
  buffer[copied] = Char{};
  return fits ? static_cast<std::uint32_t>(copied) : size;
}

}  // namespace

namespace sim::detail {

// A program in the machine is often a link to a host executable, so
// /proc/self/exe names the host file; the image path CreateProcessA passed
// down is believed when it is still the same file.
std::wstring OwnImagePath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    Fail(ErrorFromErrno(error.value()));
    return {};
  }
  if (const char* image = std::getenv(kImageVariable); image != nullptr) {
    const std::wstring imagePath = WideFromUtf8(image);
    if (std::filesystem::equivalent(HostPathOf(imagePath), self, error)) return imagePath;
  }
  return WindowsPathOf(self);
}

}  // namespace sim::detail

std::uint32_t GetModuleFileNameW(Module module, wchar_t* fileName, std::uint32_t size) {
  if (module != nullptr) return NoSuchModule();
  return CopyTruncated(sim::detail::OwnImagePath(), fileName, size);
}

std::uint32_t GetModuleFileNameA(Module module, char* fileName, std::uint32_t size) {
  if (module != nullptr) return NoSuchModule();
  return CopyTruncated(WideToAnsi(sim::detail::OwnImagePath()), fileName, size);
}

}  // namespace platform
