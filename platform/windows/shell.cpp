#include "platform/shell.h"

#include <windows.h>

#include <shlobj.h>

namespace platform {

static_assert(kCsidlAppdata == CSIDL_APPDATA);
static_assert(kCsidlLocalAppdata == CSIDL_LOCAL_APPDATA);
static_assert(kCsidlCommonAppdata == CSIDL_COMMON_APPDATA);
static_assert(kCsidlProgramFiles == CSIDL_PROGRAM_FILES);
static_assert(kShgfpTypeCurrent == SHGFP_TYPE_CURRENT);
static_assert(kEFail == E_FAIL);

HResult SHGetFolderPathW(int csidl, std::uint32_t flags, wchar_t* path) {
  return ::SHGetFolderPathW(nullptr, csidl, nullptr, flags, path);
}

HResult SHGetFolderPathA(int csidl, std::uint32_t flags, char* path) {
  return ::SHGetFolderPathA(nullptr, csidl, nullptr, flags, path);
}

}  // namespace platform
