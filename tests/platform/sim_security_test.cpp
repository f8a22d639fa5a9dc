// The simulated host's security: who may create, open and take over pipes
// and folders by their descriptors and the caller's identity. Wine runs
// every process as one user and ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so
// these run on the sim only.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sim/identity.h"
#include "platform/sim/security.h"
#include "platform/sim/text.h"
#include "platform/token.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::RunAs;
using norvane::test::TestMachine;
using platform::sim::kElevatedUser;
using platform::sim::kLocalSystem;
using platform::sim::kStandardUser;

// Users may read and write but not create instances.
constexpr wchar_t kGuardedPipeSddl[] =
    L"O:BAG:BAD:(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";
// Every pipe test creates and opens this one name, so a squatter's instance and the service's
// instances share it.
constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\norvane-sim-security";
constexpr wchar_t kProductFolder[] = L"C:\\ProgramData\\Norvane";
// Owned by SYSTEM, with a protected list whose entries are inherited by files and subfolders.
constexpr wchar_t kOwnedFolderSddl[] =
    L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Owns a security descriptor parsed from SDDL and frees it with LocalFree. Copying is deleted so
// the memory is freed once only. If parsing fails, the test records a failure and memory_ stays
// null. Owner and Dacl return pointers into memory_, so they are valid only while the Descriptor
// lives.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    EXPECT_TRUE(platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl, platform::kSddlRevision1, &memory_));
  }
  ~Descriptor() { platform::LocalFree(memory_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The attributes point at memory_ and mark the handle as not inheritable.
  platform::SecurityAttributes Attributes() const { return {memory_, false}; }
  platform::SidPointer Owner() const {
    platform::SidPointer owner = nullptr;
    platform::GetSecurityDescriptorOwner(memory_, &owner);
    return owner;
  }
  platform::AclPointer Dacl() const {
    bool present = false;
    platform::AclPointer dacl = nullptr;
    // The present flag is discarded, so a descriptor with no DACL yields null here.
    platform::GetSecurityDescriptorDacl(memory_, &present, &dacl);
    return dacl;
  }

 private:
  platform::SecurityDescriptorPointer memory_ = nullptr;
};

// Each call adds another instance of kPipe with the guarded descriptor and rejects remote clients.
// extraOpenMode lets a caller add the first-instance flag. The descriptor is only needed during
// creation, so it may be freed on return.
platform::Handle NewGuardedInstance(std::uint32_t extraOpenMode = 0) {
  const Descriptor descriptor(kGuardedPipeSddl);
  const platform::SecurityAttributes attributes = descriptor.Attributes();
  return platform::CreateNamedPipeW(kPipe, platform::kPipeAccessDuplex | extraOpenMode,
                                    platform::kPipeRejectRemoteClients,
                                    platform::kPipeUnlimitedInstances, 4096, 4096, 0, &attributes);
}

// The owner and DACL of a file or folder, as SDDL.
std::string SecurityOf(const std::wstring& path) {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  if (platform::GetNamedSecurityInfoW(
          path.c_str(), platform::kSeFileObject,
          platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation, nullptr,
          nullptr, &descriptor) != 0) {
    // A readable marker instead of an abort, so the EXPECT_EQ that follows shows the mismatch.
    return "unreadable";
  }
  wchar_t* text = nullptr;
  platform::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, platform::kSddlRevision1,
      platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation, &text);
  const std::string sddl = platform::sim::Utf8FromWide(text);
  platform::LocalFree(text);
  platform::LocalFree(descriptor);
  return sddl;
}

// Returns true only when the named privilege was both adjusted and actually assigned to the
// current process's token.
bool EnablePrivilege(const wchar_t* name) {
  platform::Handle token = nullptr;
  platform::Luid luid;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenAdjustPrivileges,
                                  &token) ||
      !platform::LookupPrivilegeValueW(nullptr, name, &luid)) {
    return false;
  }
  const bool adjusted = platform::AdjustTokenPrivilege(token, luid, platform::kSePrivilegeEnabled);
  // The adjust call can succeed without assigning the privilege, so the last error must also be 0.
  // It is read before CloseHandle, which could overwrite it.
  const bool assigned = platform::GetLastError() == 0;
  platform::CloseHandle(token);
  return adjusted && assigned;
}

class SimSecurityTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(SimSecurityTest, PipeDescriptorDecidesWhoOpensAndWhoAddsInstances) {
  // The service holds the first instance for the whole test. The first-instance flag succeeds
  // because no instance of the name exists yet.
  RunAs service(kLocalSystem);
  const platform::Handle server = NewGuardedInstance(platform::kFileFlagFirstPipeInstance);
  ASSERT_NE(server, platform::kInvalidHandleValue) << platform::GetLastError();
  {
    RunAs user(kStandardUser);
    // GENERIC_WRITE includes the right to create an instance.
    EXPECT_EQ(platform::CreateFileW(kPipe, platform::kGenericRead | platform::kGenericWrite, 0,
                                    platform::kOpenExisting, 0),
              platform::kInvalidHandleValue);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(NewGuardedInstance(), platform::kInvalidHandleValue);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    const platform::Handle client = platform::CreateFileW(
        kPipe, platform::kGenericRead | platform::kFileWriteData | platform::kFileWriteAttributes,
        0, platform::kOpenExisting, 0);
    EXPECT_NE(client, platform::kInvalidHandleValue) << platform::GetLastError();
    platform::CloseHandle(client);
  }
  // The service itself may add instances, but not while asking to be first.
  const platform::Handle second = NewGuardedInstance();
  EXPECT_NE(second, platform::kInvalidHandleValue);
  EXPECT_EQ(NewGuardedInstance(platform::kFileFlagFirstPipeInstance),
            platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  platform::CloseHandle(second);
  platform::CloseHandle(server);
}

TEST_F(SimSecurityTest, PipeASquatterMadeFirstRefusesTheFirstInstanceFlag) {
  platform::Handle squatter;
  {
    RunAs user(kStandardUser);
    // A standard user creates the name first, with no descriptor.
    squatter =
        platform::CreateNamedPipeW(kPipe, platform::kPipeAccessDuplex, 0,
                                   platform::kPipeUnlimitedInstances, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, platform::kInvalidHandleValue);
  }
  RunAs service(kLocalSystem);
  // While the squatter's instance exists, even local system is refused the first-instance flag.
  // Once the squatter closes, the name is free and the same call succeeds.
  EXPECT_EQ(NewGuardedInstance(platform::kFileFlagFirstPipeInstance),
            platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  platform::CloseHandle(squatter);
  const platform::Handle own = NewGuardedInstance(platform::kFileFlagFirstPipeInstance);
  EXPECT_NE(own, platform::kInvalidHandleValue);
  platform::CloseHandle(own);
}

TEST_F(SimSecurityTest, ProgramDataLetsUsersCreateAndCreatorsOwnWhatTheyCreate) {
  {
    RunAs user(kStandardUser);
    // Creating in ProgramData as a standard user works.
    ASSERT_TRUE(platform::CreateDirectoryW(kProductFolder));
    auto planted = platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\planted");
    ASSERT_TRUE(*planted);
  }
  const std::string user = platform::sim::kSidDesktopUser;
  // The creator owns both items. Each list starts with an entry for that user, and the entries
  // after it carry the inherited marker (ID).
  EXPECT_EQ(SecurityOf(kProductFolder),
            "O:" + user + "D:AI(A;ID;0x1f01ff;;;" + user +
                ")(A;OICIIOID;0x1f01ff;;;CO)(A;OICIID;0x1f01ff;;;SY)(A;OICIID;0x1f01ff;;;BA)"
                "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x100116;;;BU)");
  EXPECT_EQ(SecurityOf(L"C:\\ProgramData\\Norvane\\planted"),
            "O:" + user + "D:AI(A;ID;0x1f01ff;;;" + user +
                ")(A;ID;0x1f01ff;;;SY)(A;ID;0x1f01ff;;;BA)(A;ID;0x1200a9;;;BU)");
  {
    // Another user's file is not for writing; SYSTEM's full control is.
    RunAs system(kLocalSystem);
    EXPECT_TRUE(*platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\planted"));
  }
}

// The service trusts programs in C:\Program Files\Norvane: as on Windows, a
// standard user can place, replace or remove nothing there, and an
// administrator can.
TEST_F(SimSecurityTest, OnlyAdministratorsPlaceProgramsInProgramFiles) {
  // Local system is never used here. The admin creates the folder and one program, then everything
  // after runs as a standard user.
  const std::wstring folder = L"C:\\Program Files\\Norvane";
  const std::wstring client = folder + L"\\norvane_ipc_client.exe";
  const std::wstring download = L"C:\\Users\\me\\client.exe";
  {
    RunAs admin(kElevatedUser);
    ASSERT_TRUE(platform::CreateDirectoryW(folder));
    ASSERT_TRUE(*platform::OpenBinaryWriteStream(folder + L"\\tunnel_service.exe"));
  }
  RunAs user(kStandardUser);
  // Writing in the user's own profile works, which shows the refusals below come from the folder
  // and not from the user.
  ASSERT_TRUE(*platform::OpenBinaryWriteStream(download));
  EXPECT_FALSE(*platform::OpenBinaryWriteStream(client));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(platform::MoveFileW(download, client));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(platform::CreateDirectoryW(folder + L"\\xray"));
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\Program Files\\Other"));
  EXPECT_FALSE(*platform::OpenBinaryWriteStream(folder + L"\\tunnel_service.exe"));
  EXPECT_FALSE(platform::DeleteFileW(folder + L"\\tunnel_service.exe"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  platform::FileAttributeData attributes;
  // Fails because the earlier write and move into client were refused, so no such file exists.
  EXPECT_FALSE(platform::GetFileAttributesExW(client, &attributes));
}

TEST_F(SimSecurityTest, OwnerTakesBackAFolderOnlyWithThePrivilegeThenResetsItsList) {
  {
    RunAs user(kStandardUser);
    ASSERT_TRUE(platform::CreateDirectoryW(kProductFolder));
    // The squatter shuts everyone else out.
    const Descriptor closed(L"D:P(A;OICI;FA;;;S-1-5-21-3623811015-3361044348-30300820-1001)");
    ASSERT_EQ(platform::SetNamedSecurityInfoW(
                  kProductFolder, platform::kSeFileObject,
                  platform::kDaclSecurityInformation | platform::kProtectedDaclSecurityInformation,
                  nullptr, closed.Dacl()),
              0u);
  }
  RunAs service(kLocalSystem);
  const Descriptor wanted(kOwnedFolderSddl);
  // Without the take-ownership privilege, even local system is refused, since the list shuts it
  // out.
  EXPECT_EQ(
      platform::SetNamedSecurityInfoW(kProductFolder, platform::kSeFileObject,
                                      platform::kOwnerSecurityInformation, wanted.Owner(), nullptr),
      platform::kErrorAccessDenied);
  ASSERT_TRUE(EnablePrivilege(platform::kSeTakeOwnershipName));
  // Owner and list at once are checked against the list that shuts it out.
  EXPECT_EQ(platform::SetNamedSecurityInfoW(
                kProductFolder, platform::kSeFileObject,
                platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation,
                wanted.Owner(), wanted.Dacl()),
            platform::kErrorAccessDenied);
  // With the privilege, setting the owner alone succeeds. As the new owner, local system may then
  // write the list.
  ASSERT_EQ(
      platform::SetNamedSecurityInfoW(kProductFolder, platform::kSeFileObject,
                                      platform::kOwnerSecurityInformation, wanted.Owner(), nullptr),
      0u);
  ASSERT_EQ(platform::SetNamedSecurityInfoW(
                kProductFolder, platform::kSeFileObject,
                platform::kDaclSecurityInformation | platform::kProtectedDaclSecurityInformation,
                nullptr, wanted.Dacl()),
            0u);
  // The protected list now holds only the three wanted entries, marked AI.
  EXPECT_EQ(SecurityOf(kProductFolder),
            "O:SYD:PAI(A;OICI;0x1f01ff;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;BU)");
  RunAs user(kStandardUser);
  // The replaced list leaves standard users no right to create subfolders or files.
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\ProgramData\\Norvane\\logs"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(*platform::OpenBinaryWriteStream(L"C:\\ProgramData\\Norvane\\dns_restore.v1"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

TEST_F(SimSecurityTest, FolderMadeWithADescriptorKeepsItAndOwnersAreChecked) {
  {
    RunAs admin(kElevatedUser);
    const Descriptor systemOwned(kOwnedFolderSddl);
    const platform::SecurityAttributes attributes = systemOwned.Attributes();
    // An administrator may not name SYSTEM the owner without the restore privilege.
    EXPECT_FALSE(platform::CreateDirectoryW(kProductFolder, &attributes));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidOwner);
  }
  RunAs service(kLocalSystem);
  const Descriptor systemOwned(kOwnedFolderSddl);
  const platform::SecurityAttributes attributes = systemOwned.Attributes();
  // Local system may name itself owner. The logs subfolder then inherits the list (entries marked
  // ID) and gets local system as its owner.
  ASSERT_TRUE(platform::CreateDirectoryW(kProductFolder, &attributes));
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\ProgramData\\Norvane\\logs"));
  EXPECT_EQ(SecurityOf(L"C:\\ProgramData\\Norvane\\logs"),
            "O:SYD:AI(A;OICIID;0x1f01ff;;;SY)(A;OICIID;0x1f01ff;;;BA)(A;OICIID;0x1200a9;;;BU)");
  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::SidPointer owner = nullptr;
  ASSERT_EQ(platform::GetNamedSecurityInfoW(kProductFolder, platform::kSeFileObject,
                                            platform::kOwnerSecurityInformation, &owner, nullptr,
                                            &descriptor),
            0u);
  // owner points into descriptor, so both checks run before LocalFree releases it.
  EXPECT_TRUE(platform::IsWellKnownSid(owner, platform::kWinLocalSystemSid));
  EXPECT_FALSE(platform::IsWellKnownSid(owner, platform::kWinBuiltinAdministratorsSid));
  platform::LocalFree(descriptor);
}

}  // namespace
