// norvane-sim: shows and seeds the simulated Windows machine.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// Printed above the command list by PrintHelp.
constexpr char kUsageHead[] =
    "Usage: norvane-sim COMMAND [ARGUMENTS]\n"
    "Shows and seeds the simulated Windows machine whose root is $NORVANE_SIM_ROOT\n"
    "(default $HOME/.norvane-sim).\n"
    "\n";

// The tunnel log as a Windows path; Log maps it to the host.
constexpr wchar_t kTunnelLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

// Declared early because UsageError prints the help, and PrintHelp needs AllCommands, which comes
// later.
void PrintHelp(std::ostream& out);

// Exit code 2 means the command line was wrong; the full help follows the message.
int UsageError(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n\n";
  PrintHelp(std::cerr);
  return 2;
}

// Exit code 1 means the command was understood but failed.
int Failure(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n";
  return 1;
}

// found is false when the file cannot be opened, and then the returned text is empty.
std::string ReadWholeFile(const fs::path& path, bool* found) {
  std::ifstream file(path, std::ios::binary);
  *found = static_cast<bool>(file);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

int Init() {
  std::string error;
  if (!platform::sim::InitMachine(&error)) return Failure(error);
  std::cout << "machine ready at " << platform::sim::SimRoot().string() << "\n";
  return 0;
}

int Place(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return UsageError("place needs WINPATH and HOSTFILE");
  std::error_code ignored;
  // A path that cannot be made absolute leaves source empty, and PlaceFile then reports the error.
  const fs::path source = fs::absolute(arguments[1], ignored);
  std::string error;
  if (!platform::sim::PlaceFile(platform::sim::WideFromUtf8(arguments[0]), source, &error)) {
    return Failure(error);
  }
  // Echoes where the file now lives on the host.
  std::cout << arguments[0] << " -> "
            << platform::sim::HostPathOf(platform::sim::WideFromUtf8(arguments[0])).string()
            << "\n";
  return 0;
}

int Clock(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    std::cout << platform::CurrentTimeSeconds() << "\n";
    return 0;
  }
  if (arguments.size() > 1) return UsageError("clock takes one argument");
  // "off" lets the clock run again.
  if (arguments[0] == "off") {
    platform::sim::ClearClock();
    return 0;
  }
  std::int64_t seconds = 0;
  const std::string& text = arguments[0];
  // A signed decimal count: a leading '-' is accepted, while '+', spaces or "12s" are refused.
  const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (result != std::errc() || end != text.data() + text.size()) {
    return UsageError("not a number of seconds: " + text);
  }
  if (!platform::sim::SetClock(seconds)) return Failure("cannot set the machine's clock");
  return 0;
}

int State(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return UsageError("state takes at most one NAME");
  // Binds by reference so a newline can be added to each document's text before it prints.
  for (auto& [name, text] : platform::sim::StoredDocuments()) {
    // An unknown NAME prints nothing and still returns 0.
    if (arguments.size() == 1 && name != arguments[0]) continue;
    // Ends each document with a newline so that the next one starts on its own line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text;
  }
  return 0;
}

// A count or a Windows error: decimal, or hexadecimal after "0x".
bool ParseNumber(const std::string& text, std::uint32_t* number) {
  // Both "0x" and "0X" start hex, so "0x1F" and "0X1F" both give 31.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [stop, result] = std::from_chars(begin, end, *number, hex ? 16 : 10);
  // Fails on empty text, a bare "0x", trailing characters or a value above 32 bits.
  return begin != end && result == std::errc() && stop == end;
}

int FaultsList() {
  std::cout << platform::sim::Read<platform::sim::FaultRules>().EncodeBody();
  return 0;
}

int FaultsAdd(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return UsageError("faults add needs CALL and ERROR");
  platform::sim::FaultRule rule;
  rule.call = arguments[0];
  if (!ParseNumber(arguments[1], &rule.error)) return UsageError("not an error: " + arguments[1]);
  // Options come in pairs after CALL and ERROR; a repeated option keeps its last value. Options
  // that are not given keep the defaults in FaultRule.
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    // An option left without a value at the end is refused.
    if (i + 1 == arguments.size()) return UsageError(option + " needs a value");
    const std::string& value = arguments[i + 1];
    if (option == "--match") {
      rule.match = value;
    } else if (option == "--program") {
      rule.program = value;
    } else if (option == "--from" || option == "--times") {
      if (!ParseNumber(value, option == "--from" ? &rule.fromCall : &rule.times))
        return UsageError("not a number: " + value);
    } else {
      return UsageError("unknown option: " + option);
    }
  }
  if (!platform::sim::AddFaultRule(rule)) return Failure("cannot store the fault rule");
  return 0;
}

int FaultsClear() {
  if (!platform::sim::ClearFaultRules()) return Failure("cannot clear the fault rules");
  return 0;
}

int Faults(const std::vector<std::string>& arguments) {
  const std::string action = arguments.empty() ? "" : arguments[0];
  // Everything after the action, the same as Rest does in the device commands.
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  // list and clear take nothing after them; any extra argument gives the usage error.
  if (action == "list" && rest.empty()) return FaultsList();
  if (action == "add") return FaultsAdd(rest);
  if (action == "clear" && rest.empty()) return FaultsClear();
  return UsageError("faults takes list, add CALL ERROR [OPTIONS] or clear");
}

int Log() {
  bool found = false;
  // Uses platform::HostPath, which maps the Windows path to a host path.
  const std::string log = ReadWholeFile(platform::HostPath(kTunnelLog), &found);
  if (!found) return Failure("no tunnel log at " + platform::HostPath(kTunnelLog).string());
  std::cout << log;
  return 0;
}

int Run(std::vector<std::string> arguments) {
  // --as is recognized only as the first argument and only with a value after it; the identity
  // then applies to the process started below.
  if (arguments.size() >= 2 && arguments[0] == "--as") {
    const std::optional<platform::sim::Identity> identity =
        platform::sim::ParseIdentity(arguments[1]);
    if (!identity) return UsageError("--as takes user, admin or system");
    platform::sim::SetCurrentIdentity(*identity);
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) return UsageError("run needs a command line");
  std::string line;
  // Arguments are joined with single spaces and no quoting, so an argument holding a space reaches
  // the child as several.
  for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
  // The shell's UTF-8, in the machine's code page.
  line = platform::WideToAnsi(platform::sim::WideFromUtf8(line));
  // The child gets its own writable copy of the command line, with a null terminator.
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  platform::ProcessInformation child;
  // No application name is given, so the program is taken from the command line itself.
  if (!platform::CreateProcessA(nullptr, commandLine.data(), false, 0, nullptr, nullptr, startup,
                                &child)) {
    return Failure("cannot start \"" + line + "\" (error " +
                   std::to_string(platform::GetLastError()) + ")");
  }
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  // Stays 1 if the exit code cannot be read.
  std::uint32_t exitCode = 1;
  platform::GetExitCodeProcess(child.process, &exitCode);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  // The child's exit code is printed, while norvane-sim itself returns 0 once the child has run.
  std::cout << exitCode << "\n";
  return 0;
}

int OneArgument(const std::vector<std::string>& arguments, const std::string& command,
                const std::string& what) {
  if (arguments.size() != 1) return UsageError(command + " needs " + what);
  // "path" maps a Windows path to the host; any other command maps a host path back.
  if (command == "path") {
    std::cout << platform::sim::HostPathOf(platform::sim::WideFromUtf8(arguments[0])).string()
              << "\n";
  } else {
    std::cout << platform::sim::Utf8FromWide(platform::sim::WindowsPathOf(arguments[0])) << "\n";
  }
  return 0;
}

std::vector<Command> MachineCommands() {
  // Makes a run function from a function that takes no arguments: it refuses any argument with a
  // usage error. name points to a string literal, so capturing the pointer is enough.
  const auto noArguments = [](const char* name, int (*run)()) {
    return [name, run](const std::vector<std::string>& arguments) {
      return arguments.empty() ? run() : UsageError(std::string(name) + " takes no arguments");
    };
  };
  return {
      {"help", "", "this text",
       noArguments("help",
                   [] {
                     PrintHelp(std::cout);
                     return 0;
                   })},
      {"root", "", "print the machine's root folder",
       noArguments("root",
                   [] {
                     std::cout << platform::sim::SimRoot().string() << "\n";
                     return 0;
                   })},
      {"init", "",
       "create the machine: drive C:, C:\\Windows\\system32 with the sim's programs "
       "(relinked), the home network",
       noArguments("init", Init)},
      {"path", "WINPATH", "print where a Windows path lives on the host",
       [](const std::vector<std::string>& arguments) {
         return OneArgument(arguments, "path", "WINPATH");
       }},
      {"winpath", "HOSTPATH", "print the Windows path of a host path",
       [](const std::vector<std::string>& arguments) {
         return OneArgument(arguments, "winpath", "HOSTPATH");
       }},
      {"place", "WINPATH HOSTFILE", "copy a host program or file into the machine at WINPATH",
       Place},
      {"clock", "[SECONDS|off]",
       "stop the machine's clock at SECONDS since 1970, let it run again, or print its time",
       Clock},
      {"state", "[NAME]", "print the machine's stored state documents, or one", State},
      {"faults",
       "list | clear | add CALL ERROR [--match TEXT] [--program NAME] [--from N] [--times N]",
       "make CALL fail with ERROR (decimal or 0x hex) when its subject holds TEXT and NAME "
       "makes it, from the Nth such call (1), N times (1; 0: always)",
       Faults},
      {"log", "", "print C:\\ProgramData\\Norvane\\logs\\tunnel.log", noArguments("log", Log)},
      {"run", "[--as user|admin|system] COMMANDLINE...",
       "start the command line hidden as the engine starts its commands (as that identity), "
       "wait for it and print its exit code",
       Run},
  };
}

std::vector<Command> AllCommands() {
  // Machine commands come first and then each family in this order, which is both the help order
  // and the search order in main. A name repeated in a later family is never run.
  std::vector<Command> commands = MachineCommands();
  for (auto family : {NetworkCommands, DeviceCommands, WfpCommands, DnsCommands, ProxyCommands,
                      ServiceCommands}) {
    // Each family's list is newly built, so its commands can be moved out.
    for (Command& command : family()) commands.push_back(std::move(command));
  }
  return commands;
}

// "  name arguments" in a column of its own, the help line beside it, or
// below it when the column is too narrow.
void PrintHelp(std::ostream& out) {
  // A left part of 30 characters or more puts the help on the next line. "  clock [SECONDS|off]"
  // is 21 characters, so 9 spaces pad it to the column.
  constexpr std::size_t kColumn = 30;
  out << kUsageHead;
  // The command list is built again on each call.
  for (const Command& command : AllCommands()) {
    std::string left = "  " + command.name;
    if (!command.arguments.empty()) left += " " + command.arguments;
    if (left.size() < kColumn) {
      out << left << std::string(kColumn - left.size(), ' ') << command.help << "\n";
    } else {
      out << left << "\n" << std::string(kColumn, ' ') << command.help << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  std::string name = argv[1];
  // --help and -h run the help command.
  if (name == "--help" || name == "-h") name = "help";
  // Everything after the command name goes to the command.
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  for (const Command& command : AllCommands()) {
    // The first command with a matching name runs, and its result is the program's exit code.
    if (command.name == name) return command.run(arguments);
  }
  return UsageError("unknown command: " + name);
}
