// Starting programs in tests and collecting what they print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/process/command_line.h"
#include "platform/process.h"

namespace norvane::test {

inline std::vector<char> Writable(const std::string& line) {
  return WritableCommandLine(line);
}

inline std::string Quoted(const std::wstring& path) {
  return QuotedProgramPath(path).value();
}

// test_child by its quoted full path, followed by the steps.
std::string TestChildLine(const std::string& steps);

// Reads until every writer of the pipe is gone.
std::string ReadAll(platform::Handle readEnd);

struct Finished {
  bool started = false;
  std::uint32_t exitCode = 0;
  std::string out;
  std::string err;
};

// Runs the command line with standard output and standard error on pipes
// and waits for it to end (a run of more than a minute fails the test). The
// environment block, when given, is the child's environment.
Finished RunToEnd(const std::string& commandLine, const char* applicationName = nullptr,
                  std::uint32_t creationFlags = platform::kCreateNoWindow,
                  const char* environment = nullptr);

// A program started with its standard input, output and error on pipes:
// this side's ends (not inheritable), closed by whoever takes them.
struct PipedChild {
  bool started = false;
  platform::ProcessInformation process;
  platform::Handle input = nullptr;
  platform::Handle output = nullptr;
  platform::Handle error = nullptr;
};
PipedChild StartPiped(const std::string& commandLine, const std::string& folder);

// Reads the pipe to its end and hands on each line (without its line end);
// closes the read end.
void ForEachLine(platform::Handle readEnd, const std::function<void(std::string)>& take);

// cmd.exe from the system folder running "/C command", as the engine runs it.
Finished RunCmd(const std::string& command);

}  // namespace norvane::test
