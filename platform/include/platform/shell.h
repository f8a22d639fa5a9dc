// Shell folders: where Windows keeps the folders it names by CSIDL.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/network_list.h"
#include "platform/toolhelp.h"
#include "platform/window.h"

namespace platform {

// The calling account's roaming application data
// ("C:\Users\<name>\AppData\Roaming").
inline constexpr int kCsidlAppdata = 0x001A;
// The calling account's application data that stays on the machine
// ("C:\Users\<name>\AppData\Local").
inline constexpr int kCsidlLocalAppdata = 0x001C;
// The folder for application data of all users ("C:\ProgramData").
inline constexpr int kCsidlCommonAppdata = 0x0023;
// The program files folder ("C:\Program Files").
inline constexpr int kCsidlProgramFiles = 0x0026;
// The folder's current path, not its default one.
inline constexpr std::uint32_t kShgfpTypeCurrent = 0;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);

// SHGetFolderPathW without a window or token: the folder's path into path,
// which holds kMaxPath characters; a negative HRESULT when the folder cannot
// be told.
HResult SHGetFolderPathW(int csidl, std::uint32_t flags, wchar_t* path);
// The same in the ANSI code page, into kMaxPath characters.
HResult SHGetFolderPathA(int csidl, std::uint32_t flags, char* path);

// SHELLEXECUTEINFOW's fields that a program's relaunch sets.
struct ShellExecuteInfo {
  std::uint32_t mask = 0;
  Hwnd window = nullptr;
  const wchar_t* verb = nullptr;
  const wchar_t* file = nullptr;
  const wchar_t* parameters = nullptr;
  const wchar_t* directory = nullptr;
  int show = 0;
  // With SEE_MASK_NOCLOSEPROCESS: the started process, for the caller to
  // close (null when none was started).
  Handle process = nullptr;
};

inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x00000040;
inline constexpr int kSwShowNormal = 1;
// The user declined the consent prompt.
inline constexpr std::uint32_t kErrorCancelled = 1223;

// Starts the file with its parameters; the verb "runas" starts it elevated,
// after the user's consent (refused: ERROR_CANCELLED).
bool ShellExecuteExW(ShellExecuteInfo* info);

}  // namespace platform
