// The Windows types of Flutter's Windows API (HWND, UINT, WPARAM, LPARAM,
// LRESULT). On Windows they are <windows.h>'s, as Flutter's headers take
// them; the simulated host has no <windows.h>, and its window handles and
// message words are the boundary's.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/window.h"

using HWND = platform::Hwnd;
using UINT = unsigned int;
using WPARAM = platform::WParam;
using LPARAM = platform::LParam;
using LRESULT = platform::LResult;
#endif
