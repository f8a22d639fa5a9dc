// The service's rules that need no running service: the caller's folder,
// the re-check of a caller that is gone, the configurations it refuses.
#include <gtest/gtest.h>

#include <string>

#include "engine/windows_paths.h"
#include "platform/process.h"
#include "service/log_settings.h"
#include "service/pipe_server.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {
namespace {

// Drops the last backslash and what follows it, so a program at C:\a\b\test.exe gives C:\a\b.
std::wstring OwnFolder() {
  const std::wstring self = TestMachine::OwnProgramPath();
  return self.substr(0, self.find_last_of(L'\\'));
}

// The install directory must equal the test program's own folder, so every case below is built
// from that folder.
TEST(ServiceCallerFolderTest, OnlyTheServicesOwnFolderLetterCaseIgnored) {
  const std::wstring folder = OwnFolder();
  EXPECT_EQ(GetInstallDirectory(), folder);
  struct Case {
    std::wstring image;
    bool admitted;
  };
  // Admitted: the folder as it is, in lower case, or with a forward slash before the file name.
  // Refused: a subfolder, a sibling whose name only starts with the folder's name, the parent
  // folder, and a bare file name. For C:\a\b the parent case is C:\a\norvane.exe.
  const Case cases[] = {
      {folder + L"\\norvane.exe", true},
      {LowerCase(folder) + L"\\norvane.exe", true},
      {folder + L"/norvane.exe", true},
      {folder + L"\\sub\\norvane.exe", false},
      {folder + L"x\\norvane.exe", false},
      {folder.substr(0, folder.find_last_of(L'\\')) + L"\\norvane.exe", false},
      {L"norvane.exe", false},
  };
  for (const Case& caller : cases) {
    // The wide path is narrowed character by character only for the failure message.
    EXPECT_EQ(IsInInstallDirectory(caller.image), caller.admitted)
        << std::string(caller.image.begin(), caller.image.end());
  }
}

// The child runs "exit 0" and is waited on, so its handle already names a process that has ended.
TEST(ServiceCallerFolderTest, CallerThatEndedBeforeItsCommandRanIsRefused) {
  TestMachine machine;
  std::vector<char> line = Writable(TestChildLine("exit 0"));
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                       nullptr, nullptr, platform::StartupInfo{}, &child));
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  // The check takes the handle by pointer. The check below confirms it leaves an ended caller's
  // handle as it was.
  platform::Handle caller = child.process;
  EXPECT_FALSE(RecheckPipeCaller(&caller));
  EXPECT_EQ(caller, child.process);
  // Exactly one log line is expected, with the "@ " prefix and a CR LF end.
  EXPECT_EQ(TunnelLogLines(machine),
            "@ IPC reject: caller process exited before command handled\r\n");
  // The handles are closed only after the check, since the caller's handle is a copy of the
  // child's process handle.
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  // A null handle is refused as well.
  platform::Handle none = nullptr;
  EXPECT_FALSE(RecheckPipeCaller(&none));
}

// Log settings with no file, or with an empty value or "none", pass. Any log file path is refused,
// and so is a log key disguised by letter case, escapes, a second differently cased "log",
// comments, U+017F or other non-ASCII. A "log" that is a string or nested deeper passes. Broken
// JSON that names a log is refused, while empty text and non-JSON pass.
TEST(ServiceConfigTest, RefusesConfigurationsThatLogToAFile) {
  struct Case {
    const char* config;
    bool refused;
  };
  const Case cases[] = {
      {R"({"outbounds": []})", false},
      {R"({"log": {"loglevel": "warning", "access": "", "error": "none"}})", false},
      {R"({"log": {"access": "C:\\x.log"}})", true},
      {R"({"log": {"error": "C:\\x.log"}})", true},
      {R"({"LOG": {"Access": "C:\\x.log"}})", true},
      {R"({"\u006cog": {"acc\u0065ss": "x"}})", true},
      {R"({"log": {"access": "none"}, "Log": {"error": "x"}})", true},
      {"{# comment\n\"log\": {/* c */ \"access\": \"x\" // c\n}}", true},
      // Keys Go folds to "access" by Unicode's simple case folding (U+017F),
      // raw and escaped, and any other key beyond ASCII under "log".
      {"{\"log\": {\"acce\xC5\xBF\xC5\xBF\": \"x\"}}", true},
      {R"({"log": {"acce\u017f\u017F": "x"}})", true},
      {"{\"log\": {\"loglev\xC3\xA9l\": \"warning\"}}", true},
      {"{\"note\xC3\xA9\": {\"access\": \"x\"}}", false},
      {R"({"log": "access"})", false},
      {R"({"inbounds": [{"log": {"access": "x"}}]})", false},
      {R"({"log": {"access": "x"})", true},
      {R"({"log": {"access": "x"}} trailing)", true},
      {"", false},
      {"not json", false},
  };
  for (const Case& config : cases) {
    // A refusal is a non-empty message, and an empty result means the configuration is accepted.
    EXPECT_EQ(!RefusalOfServiceConfig(config.config).empty(), config.refused) << config.config;
  }
}

}  // namespace
}  // namespace norvane::test
