// A small child program for process tests. Its arguments are steps run in
// order:
//   out TEXT / err TEXT   write TEXT to stdout / stderr (\r \n \t \\ \0 \xHH decoded)
//   outfill N             write N bytes of 'x' to stdout
//   sleep MS              sleep MS milliseconds
//   env NAME              write the variable's value and a line feed to stdout
//   write PATH=TEXT       append TEXT (decoded as above) to the file PATH
//   envfile PATH=NAME     write the variable's value to the file PATH
//   exit CODE             end with CODE (decimal, may be negative)
//   hold PATH             open the Windows path PATH as the append stream and keep it
//                         open until the program ends
//   stdwrite TEXT         WriteFile TEXT (decoded) to the standard output handle
//   stdclose in|out|err   CloseHandle the standard handle
//   stdinfile PATH        copy standard input, as bytes, to the file PATH
//   return CODE           return CODE from main, without ExitProcess
//   raise SIGNAL          raise the signal (by its number) with its default action
//   elevated TEXT         write 1 or 0 to stdout: whether this process's token is elevated
//   kill PID=CODE         end the process PID through OpenProcess with CODE
//   wait PID              wait for the process PID to end, then write its exit code
//   jobchild MS           start this program with "sleep MS" in a kill-on-close job of
//                         this process's own, keep the job's handle until the program
//                         ends, and write the child's process id to stdout
//   pipecall NAME=TEXT    open the named pipe NAME as a client that may not create
//                         instances, write TEXT (decoded), then write to stdout what it
//                         reads until the server ends the connection
//   exec PATH             (Linux) run the Linux executable PATH in this process, passing
//                         on the remaining arguments
// A step that fails ends the program with the Windows error. Without an exit
// step it ends with code 0.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/job.h"
#include "platform/module.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/token.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

std::string Decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 < text.size()) {
          out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

void Write(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void AppendToFile(const std::string& pathAndText, bool textIsVariable) {
  const std::size_t split = pathAndText.find('=');
  const std::string path = pathAndText.substr(0, split);
  std::string text = split == std::string::npos ? "" : pathAndText.substr(split + 1);
  if (textIsVariable) {
    const char* found = std::getenv(text.c_str());
    text = found ? found : "";
  } else {
    text = Decode(text);
  }
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << text;
}

[[noreturn]] void FailStep() {
  platform::ExitProcess(platform::GetLastError());
}

std::unique_ptr<std::ostream> Hold(const std::string& path) {
  std::unique_ptr<std::ostream> stream =
      platform::OpenTextAppendStream(platform::AnsiToWide(path), true);
  if (!*stream) FailStep();
  return stream;
}

platform::Handle StandardHandle(const std::string& name) {
  if (name == "in") return platform::GetStdHandle(platform::kStdInputHandle);
  if (name == "err") return platform::GetStdHandle(platform::kStdErrorHandle);
  return platform::GetStdHandle(platform::kStdOutputHandle);
}

void WriteStandardOutput(const std::string& bytes) {
  std::uint32_t written = 0;
  if (!platform::WriteFile(StandardHandle("out"), bytes.data(),
                           static_cast<std::uint32_t>(bytes.size()), &written)) {
    FailStep();
  }
}

void CopyStandardInput(const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  char buffer[4096];
  for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    file.write(buffer, static_cast<std::streamsize>(count));
  }
}

std::uint32_t ProcessId(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text));
}

void WriteElevation() {
  platform::Handle token = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenQuery, &token)) {
    FailStep();
  }
  platform::TokenElevation elevation;
  std::uint32_t size = 0;
  if (!platform::GetTokenInformation(token, platform::kTokenElevation, &elevation, sizeof elevation,
                                     &size)) {
    FailStep();
  }
  platform::CloseHandle(token);
  Write(stdout, elevation.tokenIsElevated != 0 ? "1" : "0");
}

void Kill(const std::string& pidAndCode) {
  const std::size_t split = pidAndCode.find('=');
  const platform::Handle process =
      platform::OpenProcess(platform::kProcessTerminate, false, ProcessId(pidAndCode));
  if (process == nullptr) FailStep();
  const auto code = static_cast<std::uint32_t>(std::stoll(pidAndCode.substr(split + 1)));
  if (!platform::TerminateProcess(process, code)) FailStep();
  platform::CloseHandle(process);
}

void WaitAndWriteExitCode(const std::string& pid) {
  const platform::Handle process = platform::OpenProcess(
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, ProcessId(pid));
  if (process == nullptr) FailStep();
  std::uint32_t code = 0;
  if (platform::WaitForSingleObject(process, platform::kInfinite) != platform::kWaitObject0 ||
      !platform::GetExitCodeProcess(process, &code)) {
    FailStep();
  }
  platform::CloseHandle(process);
  Write(stdout, std::to_string(code));
}

void StartInOwnJob(const std::string& sleepMs) {
  char self[1024] = {};
  if (platform::GetModuleFileNameA(nullptr, self, sizeof self) == 0) FailStep();
  std::string line = "\"" + std::string(self) + "\" sleep " + sleepMs;
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  platform::StartupInfo startup;
  platform::ProcessInformation child;
  if (!platform::CreateProcessA(nullptr, writable.data(), false,
                                platform::kCreateNoWindow | platform::kCreateSuspended, nullptr,
                                nullptr, startup, &child)) {
    FailStep();
  }
  // Left open on purpose: the job ends with this process, however it ends.
  const platform::Handle job = platform::CreateJobObjectW();
  platform::JobObjectExtendedLimitInformation limits;
  limits.BasicLimitInformation.LimitFlags = platform::kJobObjectLimitKillOnJobClose;
  if (job == nullptr || !platform::SetInformationJobObject(job, limits) ||
      !platform::AssignProcessToJobObject(job, child.process) ||
      platform::ResumeThread(child.thread) == static_cast<std::uint32_t>(-1)) {
    FailStep();
  }
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  Write(stdout, std::to_string(child.processId) + "\n");
  std::fflush(stdout);
}

void CallPipe(const std::string& nameAndText) {
  const std::size_t split = nameAndText.find('=');
  const std::wstring name = platform::AnsiToWide(nameAndText.substr(0, split));
  const std::string text = Decode(nameAndText.substr(split + 1));
  const platform::Handle pipe = platform::CreateFileW(
      name.c_str(),
      platform::kGenericRead | platform::kFileWriteData | platform::kFileWriteAttributes, 0,
      platform::kOpenExisting, 0);
  if (pipe == platform::kInvalidHandleValue) FailStep();
  std::uint32_t count = 0;
  if (!platform::WriteFile(pipe, text.data(), static_cast<std::uint32_t>(text.size()), &count)) {
    FailStep();
  }
  std::string reply;
  char buffer[256];
  while (platform::ReadFile(pipe, buffer, sizeof buffer, &count)) reply.append(buffer, count);
  platform::CloseHandle(pipe);
  Write(stdout, reply);
}

#ifndef _WIN32
[[noreturn]] void Exec(char** argv, int at) {
  std::fflush(nullptr);
  ::execv(argv[at + 1], argv + at + 1);
  std::exit(127);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Real engine children write raw bytes; the C runtime's text mode would
  // turn each '\n' into CR LF, and each CR LF read into '\n'.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::unique_ptr<std::ostream>> held;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string step = argv[i];
    std::string value = argv[i + 1];
    if (step == "out") {
      Write(stdout, Decode(value));
    } else if (step == "err") {
      Write(stderr, Decode(value));
    } else if (step == "outfill") {
      Write(stdout, std::string(std::stoul(value), 'x'));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(value)));
    } else if (step == "env") {
      const char* found = std::getenv(value.c_str());
      Write(stdout, std::string(found ? found : "") + "\n");
    } else if (step == "write") {
      AppendToFile(value, false);
    } else if (step == "envfile") {
      AppendToFile(value, true);
    } else if (step == "exit") {
      platform::ExitProcess(static_cast<std::uint32_t>(std::stoll(value)));
    } else if (step == "hold") {
      held.push_back(Hold(value));
    } else if (step == "stdwrite") {
      WriteStandardOutput(Decode(value));
    } else if (step == "stdclose") {
      platform::CloseHandle(StandardHandle(value));
    } else if (step == "stdinfile") {
      CopyStandardInput(value);
    } else if (step == "return") {
      return std::stoi(value);
    } else if (step == "raise") {
      // The default action, whatever handler a sanitizer has put in place.
      std::signal(std::stoi(value), SIG_DFL);
      std::raise(std::stoi(value));
    } else if (step == "elevated") {
      WriteElevation();
    } else if (step == "kill") {
      Kill(value);
    } else if (step == "wait") {
      WaitAndWriteExitCode(value);
    } else if (step == "jobchild") {
      StartInOwnJob(value);
    } else if (step == "pipecall") {
      CallPipe(value);
#ifndef _WIN32
    } else if (step == "exec") {
      Exec(argv, i);
#endif
    } else {
      Write(stderr, "test_child: unknown step " + step + "\n");
      return 2;
    }
  }
  platform::ExitProcess(0);
}
