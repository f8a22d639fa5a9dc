// Where proxy-only mode looks for xray.exe and for geoip.dat, as the
// application running from C:\Program Files\Norvane with its current folder
// in the user's work folder finds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/text.h"
#include "tests/engine/session/session_machine.h"
#include "tests/support/sim_machine.h"

namespace norvane::test {
namespace {

// The five roots stand for the current folder, its parent, the roaming application data, the
// program files folder and the program's install folder. Every expected path below is built from
// one of them, so changing a root moves every candidate under it.
constexpr wchar_t kCurrent[] = L"C:\\Users\\me\\work\\app";
constexpr wchar_t kParent[] = L"C:\\Users\\me\\work";
constexpr wchar_t kAppData[] = L"C:\\Users\\me\\AppData\\Roaming";
constexpr wchar_t kPrograms[] = L"C:\\Program Files";
constexpr wchar_t kProgram[] = L"C:\\Program Files\\Norvane";

// Joins a folder and a relative rest with one backslash, and the rest may hold backslashes of its
// own: In(kCurrent, L"xray\\xray.exe") gives C:\Users\me\work\app\xray\xray.exe.
std::wstring In(const wchar_t* folder, const std::wstring& rest) {
  return std::wstring(folder) + L"\\" + rest;
}

// The expected search order for xray.exe, with the first hit winning. Tests address it by index: 0
// to 6 sit under the current folder and its parent, 7 under roaming application data, and 8 onward
// under the program files folder and the program's own folder. The list is built once on first use
// and shared by every test.
const std::vector<std::wstring>& ExecutableCandidates() {
  static const std::vector<std::wstring> candidates = {
      In(kCurrent, L"xray.exe"),
      In(kCurrent, L"xray\\xray.exe"),
      In(kCurrent, L"windows\\xray\\xray.exe"),
      In(kCurrent, L"example\\windows\\xray\\xray.exe"),
      In(kParent, L"xray.exe"),
      In(kParent, L"xray\\xray.exe"),
      In(kParent, L"windows\\xray\\xray.exe"),
      In(kAppData, L"tavilo\\xray.exe"),
      In(kPrograms, L"Xray\\xray.exe"),
      In(kProgram, L"xray.exe"),
      In(kProgram, L"xray\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\xray\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\assets\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\assets\\xray\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\windows\\xray\\xray.exe"),
      In(kProgram, L"data\\flutter_assets\\windows\\runner\\xray\\xray.exe"),
      In(kProgram, L"windows\\xray\\xray.exe"),
  };
  return candidates;
}

// The xray path that the assets command is given. Its own folder heads the asset folder list
// below.
constexpr wchar_t kToolXray[] = L"C:\\Tools\\core\\xray.exe";

// The expected order of folders searched for geoip.dat when xray sits at kToolXray: xray's own
// folder, then the current folder, then five folders under the program's data folder.
const std::vector<std::wstring>& AssetFolders() {
  static const std::vector<std::wstring> folders = {
      L"C:\\Tools\\core",
      kCurrent,
      In(kProgram, L"data\\flutter_assets"),
      In(kProgram, L"data\\flutter_assets\\assets"),
      In(kProgram, L"data\\flutter_assets\\xray"),
      In(kProgram, L"data\\flutter_assets\\assets\\xray"),
      In(kProgram, L"data\\flutter_assets\\windows\\xray"),
  };
  return folders;
}

// SetUp removes the machine's engine copy of xray, so a lookup can hit only files that a test
// places. It also creates the current folder, so the host has a folder to start in.
class XrayDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.RemoveEngineFile(EngineFile::kXray);
    std::filesystem::create_directories(machine_.HostPath(kCurrent));
  }
  // Each call starts a new host in its lookup mode, as the application at kApplicationPath with
  // kCurrent as its current folder. Tests create their RunAs before calling this, so the host
  // starts under that identity.
  std::unique_ptr<SessionHost> Lookup() {
    return std::make_unique<SessionHost>(machine_, kApplicationPath, kCurrent, "lookup");
  }
  // Writes an empty file after making its parent folders. An empty file is enough to count as a
  // hit.
  void Put(const std::wstring& path) {
    std::filesystem::create_directories(machine_.HostPath(path).parent_path());
    machine_.WriteFile(path, "");
  }
  // Narrows a wide path so that "find " plus the path can be compared with the host's text answer.
  static std::string Utf8(const std::wstring& path) { return platform::WideToAnsi(path); }

  SessionMachine machine_;
};

TEST_F(XrayDiscoveryTest, ExecutableCandidatesAreTriedInTheirOrder) {
  const std::vector<std::wstring>& candidates = ExecutableCandidates();
  // Index 0 is created as a folder rather than a file, so the first expected hit is index 1.
  std::filesystem::create_directories(machine_.HostPath(candidates[0]));
  for (std::size_t i = 1; i < candidates.size(); ++i) Put(candidates[i]);
  const RunAs user(platform::sim::kStandardUser);
  const std::unique_ptr<SessionHost> host = Lookup();
  // A folder named xray.exe is no hit.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // Each find must name the earliest candidate still present. Removing that candidate then
    // exposes the next one, so the loop checks the whole order one step at a time.
    EXPECT_EQ(host->Command("find"), "find " + Utf8(candidates[i])) << i + 1;
    machine_.Remove(candidates[i]);
  }
  // Once every candidate is removed, the answer is "-".
  EXPECT_EQ(host->Command("find"), "find -");
  // The error output keeps the first hit the host logged, with its backslashes doubled as in a
  // quoted string.
  EXPECT_TRUE(
      host->AwaitError("Found Xray executable: \"C:\\\\Users\\\\me\\\\work\\\\app\\\\xray\\\\"
                       "xray.exe\"\n",
                       std::chrono::seconds(1)));
}

// What a standard user can write (the current folder and its parent, the
// roaming application data) is passed over by an elevated process and by
// SYSTEM, which take only the program files' and the program's own.
TEST_F(XrayDiscoveryTest, AnElevatedProcessTakesOnlyCandidatesAUserCannotPlace) {
  const std::vector<std::wstring>& candidates = ExecutableCandidates();
  for (const platform::sim::Identity& identity :
       {platform::sim::kElevatedUser, platform::sim::kLocalSystem}) {
    for (const std::wstring& candidate : candidates) Put(candidate);
    const RunAs as(identity);
    const std::unique_ptr<SessionHost> host = Lookup();
    // Starting at 8 expects candidates 0 to 7, all under folders a user can write, to be passed
    // over even though every one of them exists.
    for (std::size_t i = 8; i < candidates.size(); ++i) {
      EXPECT_EQ(host->Command("find"), "find " + Utf8(candidates[i])) << i + 1;
      machine_.Remove(candidates[i]);
    }
    EXPECT_EQ(host->Command("find"), "find -");
  }
}

TEST_F(XrayDiscoveryTest, AShellFolderThatCannotBeToldLeavesOnlyItsCandidateOut) {
  Put(ExecutableCandidates()[7]);
  Put(ExecutableCandidates()[8]);
  // Makes the shell's application-data folder lookup fail. Candidate 7 is then left out although
  // its file exists, and candidate 8 is found instead.
  platform::sim::FaultRule unknown;
  unknown.call = "SHGetFolderPathA";
  unknown.match = "CSIDL_APPDATA";
  unknown.times = 0;
  unknown.error = 0x80004005;
  machine_.AddFault(unknown);
  const RunAs user(platform::sim::kStandardUser);
  EXPECT_EQ(Lookup()->Command("find"), "find " + Utf8(ExecutableCandidates()[8]));
}

TEST_F(XrayDiscoveryTest, AssetFoldersAreTriedInTheirOrderAndAnyEntryCounts) {
  const std::vector<std::wstring>& folders = AssetFolders();
  // The first folder's geoip.dat is a folder, yet the first expectation still names that folder,
  // so any entry with that name counts.
  std::filesystem::create_directories(machine_.HostPath(In(folders[0].c_str(), L"geoip.dat")));
  for (std::size_t i = 1; i < folders.size(); ++i) Put(In(folders[i].c_str(), L"geoip.dat"));
  // geosite.dat alone does not keep the current folder a hit once its geoip.dat is removed, so
  // only geoip.dat decides.
  Put(In(kCurrent, L"geosite.dat"));
  const std::unique_ptr<SessionHost> host = Lookup();
  for (const std::wstring& folder : folders) {
    EXPECT_EQ(host->Command("assets " + Utf8(kToolXray)), "assets " + Utf8(folder));
    // std::filesystem::remove also deletes the empty geoip.dat folder made for index 0.
    std::filesystem::remove(machine_.HostPath(In(folder.c_str(), L"geoip.dat")));
  }
  // With no geoip.dat left in any folder, the answer is "-".
  EXPECT_EQ(host->Command("assets " + Utf8(kToolXray)), "assets -");
}

}  // namespace
}  // namespace norvane::test
