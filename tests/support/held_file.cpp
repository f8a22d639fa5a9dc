/*
 * Starts test_child through its test command line with orders to hold the path, write the mark and
 * sleep, and gives it the write end of an inheritable pipe as standard output. The constructor
 * blocks until the mark arrives or the pipe ends. Release terminates the holder and waits for it,
 * so that its handles on the file are closed.
 */
#include "tests/support/held_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/text.h"
#include "tests/support/child_run.h"

namespace norvane::test {

namespace {

const std::string kHoldingMark = "holding";
constexpr std::uint32_t kEndLimitMs = 30000;

// What the holder writes, up to the mark's length; less when it ends first.
std::string ReadMark(platform::Handle readEnd) {
  std::string read;
  char c = 0;
  std::uint32_t count = 0;
  while (read.size() < kHoldingMark.size() && platform::ReadFile(readEnd, &c, 1, &count) &&
         count == 1) {
    read += c;
  }
  return read;
}

}  // namespace

FileHeldElsewhere::FileHeldElsewhere(const std::wstring& path) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  if (!platform::CreatePipe(&readEnd, &writeEnd, true)) return;
  // Only the write end is meant for the child, as its standard output.
  platform::SetHandleInheritable(readEnd, false);
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = writeEnd;
  std::vector<char> line =
      Writable(TestChildLine("hold " + Quoted(path) + " out " + kHoldingMark + " sleep 120000"));
  started_ = platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                      nullptr, nullptr, startup, &holder_);
  // Closing the parent's copy lets ReadMark see the pipe end once the child exits; with it open,
  // ReadMark would block.
  platform::CloseHandle(writeEnd);
  // The mark comes after the open succeeded; a failed open ends the child
  // and the pipe with it.
  holding_ = started_ && ReadMark(readEnd) == kHoldingMark;
  platform::CloseHandle(readEnd);
  EXPECT_TRUE(holding_) << "test_child could not hold " << platform::WideToAnsi(path);
}

FileHeldElsewhere::~FileHeldElsewhere() {
  Release();
}

void FileHeldElsewhere::Release() {
  if (!started_) return;
  // Cleared first, so that the destructor does nothing after an explicit Release.
  started_ = false;
  platform::TerminateProcess(holder_.process, 1);
  EXPECT_EQ(platform::WaitForSingleObject(holder_.process, kEndLimitMs), platform::kWaitObject0);
  platform::CloseHandle(holder_.process);
  platform::CloseHandle(holder_.thread);
}

}  // namespace norvane::test
