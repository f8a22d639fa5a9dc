// Shell folders: where Windows keeps the folders it names by CSIDL.
#pragma once

#include <cstdint>

#include "platform/network_list.h"
#include "platform/toolhelp.h"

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

}  // namespace platform
