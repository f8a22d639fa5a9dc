/*
 * Starts test programs with their standard streams on pipes and collects what they write. RunToEnd
 * makes an output pipe and an error pipe, passes the write ends to the child, and closes its own
 * copies of them. Reads then end once the child and everything that inherited those ends are gone.
 * Only after both streams end does it wait for the exit code. StartPiped instead hands this side's
 * ends to the caller, ForEachLine consumes such an end line by line, and RunCmd runs RunToEnd
 * through the system's cmd.exe.
 */
#include "tests/support/child_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/pipe.h"
#include "platform/text.h"
#include "tests/support/test_machine.h"

namespace norvane::test {

namespace {

// One minute in milliseconds, counted only after both output pipes have ended.
constexpr std::uint32_t kRunLimitMs = 60000;

struct Pipe {
  platform::Handle read = nullptr;
  platform::Handle write = nullptr;
};

// The write end is inheritable, the read end stays ours.
Pipe ChildOutputPipe() {
  Pipe pipe;
  // Both ends are created inheritable, then the read end is taken back, so a child started with
  // inheritance gets only the write end.
  EXPECT_TRUE(platform::CreatePipe(&pipe.read, &pipe.write, true));
  platform::SetHandleInheritable(pipe.read, false);
  return pipe;
}

}  // namespace

std::string TestChildLine(const std::string& steps) {
  return Quoted(TestMachine::TestChildPath()) + " " + steps;
}

std::string ReadAll(platform::Handle readEnd) {
  std::string text;
  char buffer[4096];
  std::uint32_t bytesRead = 0;
  // The loop ends when ReadFile fails, which happens once no writer is left, or when a read
  // returns zero bytes.
  while (platform::ReadFile(readEnd, buffer, sizeof buffer, &bytesRead) && bytesRead > 0) {
    text.append(buffer, bytesRead);
  }
  return text;
}

Finished RunToEnd(const std::string& commandLine, const char* applicationName,
                  std::uint32_t creationFlags, const char* environment) {
  Finished finished;
  const Pipe out = ChildOutputPipe();
  const Pipe err = ChildOutputPipe();
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = out.write;
  startup.stdError = err.write;
  std::vector<char> line = Writable(commandLine);
  platform::ProcessInformation child;
  finished.started = platform::CreateProcessA(applicationName, line.data(), true, creationFlags,
                                              environment, nullptr, startup, &child);
  // Without these closes this process would still hold a writer and ReadAll would never return.
  // They run whether or not the start succeeded.
  platform::CloseHandle(out.write);
  platform::CloseHandle(err.write);
  if (finished.started) {
    // Standard error is drained on its own thread so a child that fills that pipe cannot block
    // while standard output is being read.
    std::thread errReader([&] { finished.err = ReadAll(err.read); });
    finished.out = ReadAll(out.read);
    errReader.join();
    // A child that closed its outputs but keeps running is ended with exit code 1 after the limit,
    // and the test fails.
    if (platform::WaitForSingleObject(child.process, kRunLimitMs) != platform::kWaitObject0) {
      ADD_FAILURE() << "still running after a minute: " << commandLine;
      platform::TerminateProcess(child.process, 1);
    }
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, &finished.exitCode));
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
  }
  platform::CloseHandle(out.read);
  platform::CloseHandle(err.read);
  return finished;
}

PipedChild StartPiped(const std::string& commandLine, const std::string& folder) {
  PipedChild child;
  platform::Handle inputRead = nullptr;
  platform::Handle outputWrite = nullptr;
  platform::Handle errorWrite = nullptr;
  if (!platform::CreatePipe(&inputRead, &child.input, true) ||
      !platform::CreatePipe(&child.output, &outputWrite, true) ||
      !platform::CreatePipe(&child.error, &errorWrite, true)) {
    ADD_FAILURE() << "pipes: " << platform::GetLastError();
    return child;
  }
  // With this side's ends not inherited, the child sees the end of its input once the caller
  // closes child.input.
  platform::SetHandleInheritable(child.input, false);
  platform::SetHandleInheritable(child.output, false);
  platform::SetHandleInheritable(child.error, false);
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdInput = inputRead;
  startup.stdOutput = outputWrite;
  startup.stdError = errorWrite;
  std::vector<char> line = Writable(commandLine);
  child.started = platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                           nullptr, folder.c_str(), startup, &child.process);
  // The child's ends are closed here so that reading child.output and child.error ends when the
  // child exits.
  platform::CloseHandle(inputRead);
  platform::CloseHandle(outputWrite);
  platform::CloseHandle(errorWrite);
  return child;
}

void ForEachLine(platform::Handle readEnd, const std::function<void(std::string)>& take) {
  std::string pending;
  char buffer[4096];
  std::uint32_t count = 0;
  while (platform::ReadFile(readEnd, buffer, sizeof buffer, &count) && count > 0) {
    pending.append(buffer, count);
    // Each complete line is split off and the rest is kept for the next read. For example, reading
    // "a\r\nb" and then "c\n" hands on "a" and then "bc".
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      take(std::move(line));
    }
  }
  platform::CloseHandle(readEnd);
}

Finished RunCmd(const std::string& command) {
  // The full path is given as the application name, so the system folder's cmd.exe runs rather
  // than one found by a search.
  const std::string interpreter =
      platform::WideToAnsi(platform::GetSystemDirectoryW() + L"\\cmd.exe");
  return RunToEnd("cmd.exe /C " + command, interpreter.c_str());
}

}  // namespace norvane::test
