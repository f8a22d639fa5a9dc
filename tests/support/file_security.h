// Reading a file's or folder's security back in tests.
#pragma once

#include <string>

namespace norvane::test {

// The owner and DACL of a file or folder, as SDDL; "unreadable" when they
// cannot be read.
std::string SecurityOf(const std::wstring& path);

}  // namespace norvane::test
