// Shell folders: where Windows keeps the folders it names by CSIDL.
#pragma once

#include <cstdint>

#include "platform/network_list.h"
#include "platform/toolhelp.h"

namespace platform {

// The folder for application data of all users ("C:\ProgramData").
inline constexpr int kCsidlCommonAppdata = 0x0023;
// The folder's current path, not its default one.
inline constexpr std::uint32_t kShgfpTypeCurrent = 0;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);

// SHGetFolderPathW without a window or token: the folder's path into path,
// which holds kMaxPath characters; a negative HRESULT when the folder cannot
// be told.
HResult SHGetFolderPathW(int csidl, std::uint32_t flags, wchar_t* path);

}  // namespace platform
