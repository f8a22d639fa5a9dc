// The Windows side of the OS boundary against the real API (or Wine's): the
// calls the engine's process, pipe and file code depends on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/test_machine.h"

namespace {

// Upper bound in milliseconds for waits on children that should end promptly, so a hung child
// fails its wait instead of stalling the run.
constexpr std::uint32_t kHangGuardMs = 30000;

// Reads in binary mode so the CR LF pairs written by the text streams reach the comparison
// unchanged; a missing file gives an empty string.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's path is quoted because it may contain spaces, and it is converted through the ANSI
// code page because CreateProcessA takes a narrow command line; the steps follow as the child's
// script.
std::string QuotedChildCommand(const std::string& steps) {
  return "\"" + platform::WideToAnsi(norvane::test::TestMachine::TestChildPath()) + "\" " + steps;
}

// A child whose stdout and stderr both go into one pipe, as the captured runs
// of the engine start it.
struct RedirectedChild {
  // Meaningful only when started is true, which is the only case in which the destructor touches
  // its handles.
  platform::ProcessInformation info;
  platform::Handle readEnd = nullptr;
  bool started = false;
  // The last error seen when ReadUntilClosed stopped; set only by that call.
  std::uint32_t errorAtEnd = 0;

  explicit RedirectedChild(const std::string& steps) {
    platform::Handle writeEnd = nullptr;
    // Both ends are made inheritable so the child can receive the write end as its standard
    // handles; on failure started stays false.
    if (!platform::CreatePipe(&readEnd, &writeEnd, true)) {
      return;
    }
    // The child must not hold a copy of the read end, or it would keep the pipe open from both
    // sides.
    platform::SetHandleInheritable(readEnd, false);
    platform::StartupInfo startup;
    startup.flags = platform::kStartfUseStdHandles | platform::kStartfUseShowWindow;
    startup.showWindow = platform::kSwHide;
    startup.stdOutput = writeEnd;
    startup.stdError = writeEnd;
    std::string commandLine = QuotedChildCommand(steps);
    // The whole string is handed over as a writable buffer, and handle inheritance is on so the
    // write end reaches the child.
    started = platform::CreateProcessA(nullptr, commandLine.data(), true, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &info);
    // The parent's write end is closed so that, once the child and whatever shares its handles are
    // gone, no writer remains; without this, ReadUntilClosed would block forever instead of
    // failing with broken pipe.
    platform::CloseHandle(writeEnd);
  }

  // The child is terminated unconditionally, so no child outlives a test that returned early on a
  // failed assertion; the call's result is not checked.
  ~RedirectedChild() {
    if (started) {
      platform::TerminateProcess(info.process, 1);
      platform::CloseHandle(info.process);
      platform::CloseHandle(info.thread);
    }
    // The read end is closed even when the start failed; it stays null if the pipe was never
    // created.
    platform::CloseHandle(readEnd);
  }

  // Appends 4096-byte chunks until ReadFile fails or reads nothing, then records why it stopped,
  // so tests can tell a broken pipe from other failures.
  std::string ReadUntilClosed() {
    std::string out;
    char buffer[4096];
    std::uint32_t read = 0;
    while (platform::ReadFile(readEnd, buffer, sizeof(buffer), &read) && read > 0) {
      out.append(buffer, read);
    }
    errorAtEnd = platform::GetLastError();
    return out;
  }
};

// Starts a process with no redirection, waits up to kHangGuardMs and returns its exit code. A
// failed start records a test failure and returns 0xFFFFFFFF, a value that a child can also exit
// with.
std::uint32_t RunToExit(const char* applicationName, const std::string& command) {
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  std::string commandLine = command;
  platform::ProcessInformation info;
  if (!platform::CreateProcessA(applicationName, commandLine.data(), false,
                                platform::kCreateNoWindow, nullptr, nullptr, startup, &info)) {
    ADD_FAILURE() << "could not start " << command << ", error " << platform::GetLastError();
    return 0xFFFFFFFF;
  }
  EXPECT_EQ(platform::WaitForSingleObject(info.process, kHangGuardMs), platform::kWaitObject0);
  std::uint32_t exitCode = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(info.process, &exitCode));
  platform::CloseHandle(info.process);
  platform::CloseHandle(info.thread);
  return exitCode;
}

// Gives each test its own temp folder named after the test, cleared before and after so leftovers
// of an aborted run cannot affect results; removal errors are ignored.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        std::filesystem::temp_directory_path() / (std::string("norvane-boundary-") + test->name());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Names may contain backslash separators, as in the missing-folder test.
  std::wstring PathOf(const wchar_t* name) const { return (folder_ / name).wstring(); }

  std::filesystem::path folder_;
};

TEST(WindowsProcess, RedirectedOutputExitCodeAndBrokenPipeAtEnd) {
  // Both streams share one pipe, so the expected bytes are "hello" (5) + "oops" (4) + three 'x'
  // from "outfill 3" = 12.
  RedirectedChild child("out hello err oops outfill 3 exit 7");
  ASSERT_TRUE(child.started) << platform::GetLastError();
  ASSERT_EQ(platform::WaitForSingleObject(child.info.process, kHangGuardMs),
            platform::kWaitObject0);

  std::uint32_t available = 0;
  // Peeking after the child has exited shows all its output still buffered in the pipe.
  ASSERT_TRUE(platform::PeekNamedPipe(child.readEnd, &available));
  EXPECT_EQ(available, 12u);
  EXPECT_EQ(child.ReadUntilClosed(), "hellooopsxxx");
  // Once the writer is gone, reading past the buffered data fails with broken pipe rather than
  // returning zero bytes.
  EXPECT_EQ(child.errorAtEnd, platform::kErrorBrokenPipe);

  std::uint32_t exitCode = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(child.info.process, &exitCode));
  EXPECT_EQ(exitCode, 7u);
}

TEST(WindowsProcess, StillActiveUntilTerminated) {
  RedirectedChild child("sleep 60000");
  ASSERT_TRUE(child.started) << platform::GetLastError();

  std::uint32_t exitCode = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(child.info.process, &exitCode));
  // While the child sleeps, its exit code reads kStillActive and a short wait times out; the value
  // passed to TerminateProcess then becomes the exit code.
  EXPECT_EQ(exitCode, platform::kStillActive);
  EXPECT_EQ(platform::WaitForSingleObject(child.info.process, 50), platform::kWaitTimeout);

  ASSERT_TRUE(platform::TerminateProcess(child.info.process, 1));
  ASSERT_EQ(platform::WaitForSingleObject(child.info.process, kHangGuardMs),
            platform::kWaitObject0);
  ASSERT_TRUE(platform::GetExitCodeProcess(child.info.process, &exitCode));
  EXPECT_EQ(exitCode, 1u);
  // The pipe is not read to its end here: Wine's console host of a killed
  // child lives on with the child's handles, the pipe's write end among them.
}

TEST(WindowsProcess, ExitCodesKeepAllThirtyTwoBits) {
  // -1 must come back with all 32 bits set, and exit 259 equals kStillActive, so an exit code
  // alone cannot tell a running process from one that ended with 259.
  EXPECT_EQ(RunToExit(nullptr, QuotedChildCommand("exit -1")), 0xFFFFFFFFu);
  EXPECT_EQ(RunToExit(nullptr, QuotedChildCommand("exit 259")), platform::kStillActive);
}

// cmd.exe is found once by name through the search path and once by full path as the application
// name, with the command line still naming it first.
TEST(WindowsProcess, CommandInterpreterByNameAndFromSystemDirectory) {
  EXPECT_EQ(RunToExit(nullptr, "cmd.exe /C exit 5"), 5u);
  const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW()) + "\\cmd.exe";
  EXPECT_EQ(RunToExit(interpreter.c_str(), "cmd.exe /C exit 0"), 0u);
}

TEST(WindowsProcess, MissingProgramFailsWithFileNotFound) {
  platform::StartupInfo startup;
  std::string commandLine = "norvane-no-such-program.exe";
  platform::ProcessInformation info;
  EXPECT_FALSE(platform::CreateProcessA(nullptr, commandLine.data(), false,
                                        platform::kCreateNoWindow, nullptr, nullptr, startup,
                                        &info));
  // GetLastError is read straight after the failing call, before anything else can overwrite it;
  // info.process is left null.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(info.process, nullptr);
}

TEST(WindowsProcess, OwnProgramAndSystemFacts) {
  const std::wstring module = norvane::test::TestMachine::OwnProgramPath();
  EXPECT_EQ(std::filesystem::path(module).filename(), "norvane_platform_windows_test.exe");
  EXPECT_TRUE(std::filesystem::exists(module));

  const std::filesystem::path system = platform::GetSystemDirectoryW();
  EXPECT_TRUE(std::filesystem::exists(system / "cmd.exe")) << system;

  EXPECT_NE(platform::GetCommandLineA().find("norvane_platform_windows_test"), std::string::npos);
}

TEST(WindowsText, AnsiRoundTripAndEmptyText) {
  // lost starts as true to show that the conversion clears it when every character maps.
  bool lost = true;
  EXPECT_EQ(platform::WideToAnsi(L"C:\\Program Files\\xray.exe?", &lost),
            "C:\\Program Files\\xray.exe?");
  EXPECT_FALSE(lost);
  EXPECT_EQ(platform::AnsiToWide("route print"), L"route print");
  EXPECT_EQ(platform::WideToAnsi(L""), "");
  EXPECT_EQ(platform::AnsiToWide(""), L"");
}

// Best fit would give a real quote and backslash for the full-width ones.
TEST(WindowsText, WhatTheCodePageLacksBecomesTheDefaultCharacter) {
  // Code page 65001 is UTF-8, where nothing is lost, so the test is skipped there.
  if (platform::GetACP() == 65001) GTEST_SKIP() << "UTF-8 carries every character";
  bool lost = false;
  EXPECT_EQ(platform::WideToAnsi(L"a\uFF02b\uFF3Cc", &lost), "a?b?c");
  EXPECT_TRUE(lost);
}

TEST(WindowsClock, LocalTimeOfNow) {
  const std::int64_t now = platform::CurrentTimeSeconds();
  EXPECT_GT(now, 1700000000);
  std::tm local{};
  ASSERT_TRUE(platform::LocalTime(now, &local));
  EXPECT_GE(local.tm_year, 123);
  // A negative time must be rejected rather than converted.
  EXPECT_FALSE(platform::LocalTime(-1, &local));
}

// A second stream opens while the first is still open, so the file must be opened shared. In text
// mode each "\n" is written as "\r\n".
TEST_F(ScratchFolder, TextAppendStreamWritesCrLfAndSharesTheFile) {
  const std::wstring log = PathOf(L"tunnel.log");
  {
    auto first = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(first->good());
    *first << "one\n" << std::flush;
    auto second = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(second->good());
    *second << "two\nthree\n" << std::flush;
  }
  auto third = platform::OpenTextAppendStream(log, true);
  *third << "four\n";
  // Destroying the stream flushes the unflushed "four\n" and closes the file before it is read
  // back.
  third.reset();
  EXPECT_EQ(ReadWhole(platform::HostPath(log)), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST_F(ScratchFolder, TextAppendStreamFailsInMissingFolder) {
  auto stream = platform::OpenTextAppendStream(PathOf(L"missing\\tunnel.log"), true);
  EXPECT_TRUE(stream->fail());
}

TEST_F(ScratchFolder, FilesAndFolders) {
  const std::wstring logs = PathOf(L"logs");
  ASSERT_TRUE(platform::CreateDirectoryW(logs));
  // Creating an existing folder must fail with kErrorAlreadyExists, not succeed silently.
  EXPECT_FALSE(platform::CreateDirectoryW(logs));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);

  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesExW(logs, &data));
  EXPECT_NE(data.fileAttributes & platform::kFileAttributeDirectory, 0u);

  const std::wstring log = logs + L"\\tunnel.log";
  const std::wstring old = logs + L"\\tunnel.log.old";
  EXPECT_FALSE(platform::GetFileAttributesExW(log, &data));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

  // The files are written through the host's path for the same location, bypassing the platform
  // layer; 70000 bytes fit in the low size word, so the high word is 0.
  std::ofstream(platform::HostPath(log), std::ios::binary) << std::string(70000, 'x');
  std::ofstream(platform::HostPath(old), std::ios::binary) << "older";
  ASSERT_TRUE(platform::GetFileAttributesExW(log, &data));
  EXPECT_EQ(data.fileAttributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_EQ(data.fileSizeHigh, 0u);
  EXPECT_EQ(data.fileSizeLow, 70000u);

  // MoveFileW does not replace an existing target, and the target keeps its "older" content.
  EXPECT_FALSE(platform::MoveFileW(log, old));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(ReadWhole(platform::HostPath(old)), "older");

  ASSERT_TRUE(platform::DeleteFileW(old));
  EXPECT_FALSE(platform::DeleteFileW(old));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  // Once the target is deleted, the move succeeds and carries all 70000 bytes, leaving no source
  // behind.
  ASSERT_TRUE(platform::MoveFileW(log, old));
  EXPECT_EQ(ReadWhole(platform::HostPath(old)).size(), 70000u);
  EXPECT_FALSE(std::filesystem::exists(platform::HostPath(log)));
}

}  // namespace
