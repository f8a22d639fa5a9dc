// Shell folders of the simulated machine: only the one the engine asks for.
// Fault rules reach SHGetFolderPathW by the folder's CSIDL name.
#include <cwchar>

#include "platform/shell.h"
#include "platform/sim/faults.h"

namespace platform {

namespace {

constexpr wchar_t kCommonAppdataPath[] = L"C:\\ProgramData";

}  // namespace

HResult SHGetFolderPathW(int csidl, std::uint32_t /*flags*/, wchar_t* path) {
  if (path == nullptr || csidl != kCsidlCommonAppdata) return kEInvalidArg;
  if (const auto fault = sim::InjectedFault("SHGetFolderPathW", "CSIDL_COMMON_APPDATA")) {
    return static_cast<HResult>(*fault);
  }
  std::wcscpy(path, kCommonAppdataPath);
  return kSOk;
}

}  // namespace platform
