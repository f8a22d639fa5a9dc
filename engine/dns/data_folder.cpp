/*
 * Puts folders under the common application-data folder in the engine's hands and clears paths
 * inside them. SecureFolderAs builds a descriptor from an SDDL string and removes a link standing
 * where the folder goes. It then either creates the folder with that descriptor or, when the
 * folder already exists, hands it to TakeBack. TakeBack resets the owner when neither SYSTEM nor
 * Administrators owns it, then writes the protected access list. RemoveUntrustedEntry and
 * ClearForCreate work on single entries afterwards, and every log line goes through the caller's
 * LogLine.
 */
#include "engine/dns/data_folder.h"

#include <cstdint>

#include "engine/dns/state_file.h"
#include "engine/sddl_descriptor.h"
#include "engine/unicode_text.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/token.h"

namespace norvane {

namespace {

// Owner Administrators, which both SYSTEM and an elevated administrator may
// name without a privilege.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr wchar_t kPrivateFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string Utf8(const std::wstring& text) {
  return WideToUtf8(text);
}

// A suffix for log lines: code 5 gives " (error 5)".
std::string Error(std::uint32_t code) {
  return " (error " + std::to_string(code) + ")";
}

// The take-ownership privilege, which a folder whose list shuts the engine
// out needs; its token holds it disabled.
void EnableTakeOwnership() {
  // Any failure returns quietly; the SetNamedSecurityInfoW call that needs the privilege then
  // fails and is logged there. The privilege is left enabled on the process token afterwards.
  platform::UniqueHandle token;
  platform::Luid luid;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenAdjustPrivileges,
                                  token.Put()) ||
      !platform::LookupPrivilegeValueW(nullptr, platform::kSeTakeOwnershipName, &luid)) {
    return;
  }
  platform::AdjustTokenPrivilege(token.Get(), luid, platform::kSePrivilegeEnabled);
}

// Called only for a path already found to be a reparse point, whose own attributes are read
// without following it; the directory bit tells a folder link from a file link. Unreadable
// attributes count as a file link.
bool IsFolderLink(const std::wstring& path) {
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(path, &attributes) &&
         (attributes.fileAttributes & platform::kFileAttributeDirectory) != 0;
}

// Removes the link itself: a folder link as a folder, a file link as a file.
bool RemoveLink(const std::wstring& path) {
  return IsFolderLink(path) ? platform::RemoveDirectoryW(path) : platform::DeleteFileW(path);
}

bool RemoveLinkLogged(const std::wstring& path, const std::string& what, const LogLine& log) {
  if (RemoveLink(path)) {
    log(what + " " + Utf8(path) + " is a link; removed");
    return true;
  }
  log(what + " " + Utf8(path) + " is a link; it could not be removed" +
      Error(platform::GetLastError()));
  return false;
}

bool TakeBack(const std::wstring& folder, const SddlDescriptor& wanted, const LogLine& log) {
  // The owner first, by privilege where need be; then the list, as owner.
  if (!OwnedBySystemOrAdministrators(folder)) {
    log("service: " + Utf8(folder) + " is owned by another account; taking it back");
    EnableTakeOwnership();
    const std::uint32_t owned = platform::SetNamedSecurityInfoW(
        folder.c_str(), platform::kSeFileObject, platform::kOwnerSecurityInformation,
        wanted.Owner(), nullptr);
    if (owned != 0) {
      log("service: cannot take ownership of " + Utf8(folder) + Error(owned));
      return false;
    }
  }
  // The protected flag keeps entries inherited from the parent out, so the folder ends with
  // exactly the wanted list; the owner is not rewritten by this call.
  const std::uint32_t listed = platform::SetNamedSecurityInfoW(
      folder.c_str(), platform::kSeFileObject,
      platform::kDaclSecurityInformation | platform::kProtectedDaclSecurityInformation, nullptr,
      wanted.Dacl());
  if (listed != 0) {
    log("service: cannot set the access list of " + Utf8(folder) + Error(listed));
    return false;
  }
  return true;
}

}  // namespace

// False as well when the attributes cannot be read, as for a missing path.
bool IsReparsePoint(const std::wstring& path) {
  platform::FileAttributeData attributes;
  return platform::GetFileAttributesExW(path, &attributes) &&
         (attributes.fileAttributes & platform::kFileAttributeReparsePoint) != 0;
}

namespace {

bool SecureFolderAs(const std::wstring& folder, const wchar_t* sddl, const LogLine& log) {
  const SddlDescriptor wanted(sddl);
  if (wanted.Get() == nullptr) {
    log("service: cannot build the data folder's security descriptor: "
        "ConvertStringSecurityDescriptorToSecurityDescriptorW failed: " +
        std::to_string(platform::GetLastError()));
    return false;
  }
  // The link goes before the create, so that CreateDirectoryW does not report it as an existing
  // folder and TakeBack never changes the security of whatever it points to.
  if (IsReparsePoint(folder) && !RemoveLinkLogged(folder, "service: folder", log)) return false;
  const platform::SecurityAttributes attributes{wanted.Get(), false};
  // A new folder gets the descriptor as it is made. Only the already-exists error leads on to
  // TakeBack; any other error fails.
  if (platform::CreateDirectoryW(folder, &attributes)) return true;
  const std::uint32_t created = platform::GetLastError();
  if (created != platform::kErrorAlreadyExists) {
    log("service: cannot create " + Utf8(folder) + Error(created));
    return false;
  }
  return TakeBack(folder, wanted, log);
}

}  // namespace

bool SecureDataFolder(const std::wstring& folder, const LogLine& log) {
  return SecureFolderAs(folder, kFolderSddl, log);
}

bool SecurePrivateFolder(const std::wstring& folder, const LogLine& log) {
  return SecureFolderAs(folder, kPrivateFolderSddl, log);
}

bool RemoveUntrustedEntry(const std::wstring& path, const std::string& what, const LogLine& log) {
  if (IsReparsePoint(path)) return RemoveLinkLogged(path, what, log);
  platform::FileAttributeData attributes;
  // A missing path leaves nothing to remove, and an entry owned by SYSTEM or Administrators is
  // kept. Only DeleteFileW is tried, so a folder owned by another account stays and gives false.
  if (!platform::GetFileAttributesExW(path, &attributes) || OwnedBySystemOrAdministrators(path)) {
    return true;
  }
  if (platform::DeleteFileW(path)) {
    log(what + " " + Utf8(path) + " is owned by another account; removed");
    return true;
  }
  log(what + " " + Utf8(path) + " is owned by another account; it could not be removed" +
      Error(platform::GetLastError()));
  return false;
}

bool ClearForCreate(const std::wstring& path) {
  platform::FileAttributeData attributes;
  // Nothing there counts as success; a link is removed as a link, anything else through
  // DeleteFileW.
  if (!platform::GetFileAttributesExW(path, &attributes)) return true;
  return IsReparsePoint(path) ? RemoveLink(path) : platform::DeleteFileW(path);
}

}  // namespace norvane
