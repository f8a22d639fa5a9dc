/*
 * Reads the owner and DACL of a named file or folder with GetNamedSecurityInfoW, converts them to
 * SDDL text, and frees both buffers with LocalFree.
 */
#include "tests/support/file_security.h"

#include <cstdint>

#include "engine/unicode_text.h"
#include "platform/security.h"

namespace norvane::test {

std::string SecurityOf(const std::wstring& path) {
  constexpr std::uint32_t kParts =
      platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation;
  platform::SecurityDescriptorPointer descriptor = nullptr;
  if (platform::GetNamedSecurityInfoW(path.c_str(), platform::kSeFileObject, kParts, nullptr,
                                      nullptr, &descriptor) != 0) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  // Stays "unreadable" when only the conversion fails; the descriptor is freed either way.
  std::string sddl = "unreadable";
  if (platform::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, platform::kSddlRevision1, kParts, &text)) {
    sddl = WideToUtf8(text);
    platform::LocalFree(text);
  }
  platform::LocalFree(descriptor);
  return sddl;
}

}  // namespace norvane::test
