// Shell folders of the simulated machine: the application-data folders of
// the calling process's account, the machine's program files and common
// application data. Fault rules reach SHGetFolderPathW and SHGetFolderPathA
// by the folder's CSIDL name.
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/text.h"
#include "platform/toolhelp.h"

namespace platform {

namespace {

constexpr wchar_t kUserProfile[] = L"C:\\Users\\me";
constexpr wchar_t kSystemProfile[] = L"C:\\Windows\\system32\\config\\systemprofile";

struct Folder {
  const char* name;
  std::wstring path;
};

std::optional<Folder> KnownFolder(int csidl) {
  const std::wstring profile =
      sim::CurrentIdentity().account == sim::Account::kSystem ? kSystemProfile : kUserProfile;
  switch (csidl) {
    case kCsidlAppdata:
      return Folder{"CSIDL_APPDATA", profile + L"\\AppData\\Roaming"};
    case kCsidlLocalAppdata:
      return Folder{"CSIDL_LOCAL_APPDATA", profile + L"\\AppData\\Local"};
    case kCsidlCommonAppdata:
      return Folder{"CSIDL_COMMON_APPDATA", L"C:\\ProgramData"};
    case kCsidlProgramFiles:
      return Folder{"CSIDL_PROGRAM_FILES", L"C:\\Program Files"};
    default:
      return std::nullopt;
  }
}

// The folder's path, or the HRESULT the call fails with.
HResult Lookup(const char* call, int csidl, std::wstring* path) {
  const std::optional<Folder> folder = KnownFolder(csidl);
  if (!folder) return kEInvalidArg;
  if (const auto fault = sim::InjectedFault(call, folder->name)) {
    return static_cast<HResult>(*fault);
  }
  *path = folder->path;
  return kSOk;
}

}  // namespace

HResult SHGetFolderPathW(int csidl, std::uint32_t /*flags*/, wchar_t* path) {
  std::wstring folder;
  if (path == nullptr) return kEInvalidArg;
  const HResult result = Lookup("SHGetFolderPathW", csidl, &folder);
  if (!Succeeded(result)) return result;
  if (folder.size() >= kMaxPath) return kEFail;
  std::wcscpy(path, folder.c_str());
  return kSOk;
}

HResult SHGetFolderPathA(int csidl, std::uint32_t /*flags*/, char* path) {
  std::wstring folder;
  if (path == nullptr) return kEInvalidArg;
  const HResult result = Lookup("SHGetFolderPathA", csidl, &folder);
  if (!Succeeded(result)) return result;
  const std::string ansi = WideToAnsi(folder);
  if (ansi.size() >= kMaxPath) return kEFail;
  std::strcpy(path, ansi.c_str());
  return kSOk;
}

}  // namespace platform
