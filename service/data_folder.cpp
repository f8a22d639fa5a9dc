/*
 * Builds one security descriptor from a fixed SDDL string and applies it first to the product data
 * folder, then to its logs subfolder. SecureFolder creates a missing folder with the descriptor
 * already attached. For an existing folder it first takes back the owner when
 * OwnedBySystemOrAdministrators says no, enabling the take-ownership privilege for that, and then
 * writes the protected access list as that owner. A failure is logged and ends work on that folder
 * only, so the logs folder is still tried after its parent fails.
 */
#include "service/data_folder.h"

#include <string>

#include "engine/dns/dns_backup_file.h"
#include "engine/dns/state_file.h"
#include "engine/tunnel_log.h"
#include "engine/unicode_text.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/token.h"

namespace norvane {

namespace {

// Owner Administrators, which both SYSTEM and an elevated administrator may
// name without a privilege.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Holds the descriptor that the conversion allocates and frees it with LocalFree. When conversion
// fails, memory_ stays null and error_ keeps the last error, so callers must check Get before
// using Owner or Dacl.
class Descriptor {
 public:
  Descriptor() {
    if (!platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kFolderSddl, platform::kSddlRevision1, &memory_)) {
      memory_ = nullptr;
      error_ = platform::GetLastError();
    }
  }
  ~Descriptor() { platform::LocalFree(memory_); }
  // Copies are deleted because two copies would free the same memory.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  platform::SecurityDescriptorPointer Get() const { return memory_; }
  // Why the descriptor could not be built.
  std::uint32_t Error() const { return error_; }
  // Owner and Dacl return pointers into this object's memory, so they are valid only while it
  // lives.
  platform::SidPointer Owner() const {
    platform::SidPointer owner = nullptr;
    platform::GetSecurityDescriptorOwner(memory_, &owner);
    return owner;
  }
  platform::AclPointer Dacl() const {
    bool present = false;
    platform::AclPointer dacl = nullptr;
    platform::GetSecurityDescriptorDacl(memory_, &present, &dacl);
    return dacl;
  }

 private:
  platform::SecurityDescriptorPointer memory_ = nullptr;
  std::uint32_t error_ = 0;
};

// The take-ownership privilege, which a folder whose list shuts the service
// out needs; its token holds it disabled.
void EnableTakeOwnership() {
  platform::UniqueHandle token;
  platform::Luid luid;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenAdjustPrivileges,
                                  token.Put()) ||
      !platform::LookupPrivilegeValueW(nullptr, platform::kSeTakeOwnershipName, &luid)) {
    return;
  }
  // The result is not checked; if the privilege stays disabled, the owner change that follows
  // fails and is logged there.
  platform::AdjustTokenPrivilege(token.Get(), luid, platform::kSePrivilegeEnabled);
}

std::string Utf8(const std::wstring& text) {
  return WideToUtf8(text.c_str());
}

void SecureFolder(const std::wstring& folder, const Descriptor& wanted) {
  // The descriptor goes with the creation, so a newly created folder already has its owner and
  // list and returns at once.
  const platform::SecurityAttributes attributes{wanted.Get(), false};
  if (platform::CreateDirectoryW(folder, &attributes)) return;
  const std::uint32_t created = platform::GetLastError();
  if (created != platform::kErrorAlreadyExists) {
    WriteTunnelLog("service: cannot create " + Utf8(folder) + " (error " + std::to_string(created) +
                   ")");
    return;
  }
  // The owner first, by privilege where need be; then the list, as owner.
  if (!OwnedBySystemOrAdministrators(folder)) {
    WriteTunnelLog("service: " + Utf8(folder) + " is owned by another account; taking it back");
    EnableTakeOwnership();
    const std::uint32_t owned = platform::SetNamedSecurityInfoW(
        folder.c_str(), platform::kSeFileObject, platform::kOwnerSecurityInformation,
        wanted.Owner(), nullptr);
    if (owned != 0) {
      WriteTunnelLog("service: cannot take ownership of " + Utf8(folder) + " (error " +
                     std::to_string(owned) + ")");
      return;
    }
  }
  // The protected flag keeps entries inherited from the parent folder out, so only the
  // descriptor's own entries apply.
  const std::uint32_t listed = platform::SetNamedSecurityInfoW(
      folder.c_str(), platform::kSeFileObject,
      platform::kDaclSecurityInformation | platform::kProtectedDaclSecurityInformation, nullptr,
      wanted.Dacl());
  if (listed != 0) {
    WriteTunnelLog("service: cannot set the access list of " + Utf8(folder) + " (error " +
                   std::to_string(listed) + ")");
  }
}

}  // namespace

void SecureProductDataFolders() {
  const Descriptor wanted;
  if (wanted.Get() == nullptr) {
    WriteTunnelLog(
        "service: cannot build the data folder's security descriptor: "
        "ConvertStringSecurityDescriptorToSecurityDescriptorW failed: " +
        std::to_string(wanted.Error()));
    return;
  }
  const std::wstring folder = ProductDataFolder();
  SecureFolder(folder, wanted);
  // CreateDirectoryW makes one level only, so the logs folder can be created only after its parent
  // exists.
  SecureFolder(folder + L"\\logs", wanted);
}

}  // namespace norvane
