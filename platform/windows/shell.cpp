/*
 * Wraps shell calls that look up known folder paths and launch files or programs through
 * ShellExecuteExW, copying the platform request structure into the Windows one.
 */
#include "platform/shell.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

namespace platform {

static_assert(kCsidlAppdata == CSIDL_APPDATA);
static_assert(kCsidlLocalAppdata == CSIDL_LOCAL_APPDATA);
static_assert(kCsidlCommonAppdata == CSIDL_COMMON_APPDATA);
static_assert(kCsidlProgramFiles == CSIDL_PROGRAM_FILES);
static_assert(kShgfpTypeCurrent == SHGFP_TYPE_CURRENT);
static_assert(kEFail == E_FAIL);
static_assert(kSeeMaskNoCloseProcess == SEE_MASK_NOCLOSEPROCESS);
static_assert(kSwShowNormal == SW_SHOWNORMAL);
static_assert(kErrorCancelled == ERROR_CANCELLED);

// No window or access token is passed. The path buffer must hold at least MAX_PATH characters.
HResult SHGetFolderPathW(int csidl, std::uint32_t flags, wchar_t* path) {
  return ::SHGetFolderPathW(nullptr, csidl, nullptr, flags, path);
}

HResult SHGetFolderPathA(int csidl, std::uint32_t flags, char* path) {
  return ::SHGetFolderPathA(nullptr, csidl, nullptr, flags, path);
}

// Only the listed fields are copied. The process handle is copied back even on failure, and with
// kSeeMaskNoCloseProcess the caller must close it.
bool ShellExecuteExW(ShellExecuteInfo* info) {
  SHELLEXECUTEINFOW windowsInfo{};
  windowsInfo.cbSize = sizeof windowsInfo;
  windowsInfo.fMask = info->mask;
  windowsInfo.hwnd = reinterpret_cast<HWND>(info->window);
  windowsInfo.lpVerb = info->verb;
  windowsInfo.lpFile = info->file;
  windowsInfo.lpParameters = info->parameters;
  windowsInfo.lpDirectory = info->directory;
  windowsInfo.nShow = info->show;
  const bool ok = ::ShellExecuteExW(&windowsInfo) != FALSE;
  info->process = static_cast<Handle>(windowsInfo.hProcess);
  return ok;
}

}  // namespace platform
