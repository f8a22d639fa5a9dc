// norvane-sim: shows and seeds the simulated Windows machine.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "device_commands.h"
#include "network_commands.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "wfp_commands.h"

namespace {

namespace fs = std::filesystem;

// This text is printed for help and after every usage error, followed by the network, wfp and
// device usage sections.
constexpr char kUsage[] =
    "Usage: norvane-sim COMMAND [ARGUMENTS]\n"
    "Shows and seeds the simulated Windows machine whose root is $NORVANE_SIM_ROOT\n"
    "(default $HOME/.norvane-sim).\n"
    "\n"
    "  help                        this text\n"
    "  root                        print the machine's root folder\n"
    "  init                        create the machine: drive C:, C:\\ProgramData and\n"
    "                              C:\\Windows\\system32 with the sim's cmd.exe (relinked)\n"
    "  path WINPATH                print where a Windows path lives on the host\n"
    "  winpath HOSTPATH            print the Windows path of a host path\n"
    "  place WINPATH HOSTFILE      copy a host program or file into the machine at\n"
    "                              WINPATH\n"
    "  clock [SECONDS|off]         stop the machine's clock at SECONDS since 1970, let\n"
    "                              it run again, or print the machine's time\n"
    "  state [NAME]                print the machine's stored state documents, or one\n"
    "  faults list                 print the machine's fault rules with their counts\n"
    "  faults add CALL ERROR [--match TEXT] [--program NAME] [--from N] [--times N]\n"
    "                              make CALL fail with the Windows error ERROR (decimal\n"
    "                              or 0x hex) when its subject contains TEXT and NAME\n"
    "                              (an image file name) makes it: from the Nth such\n"
    "                              call (1), N times (1; 0 for every call)\n"
    "  faults clear                remove every fault rule\n"
    "  log                         print C:\\ProgramData\\Norvane\\logs\\tunnel.log\n"
    "  run COMMANDLINE...          start the command line hidden, as the engine starts\n"
    "                              its commands, wait for it and print its exit code\n";

constexpr wchar_t kTunnelLog[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";

// A usage error exits with 2 and repeats the whole usage; Failure exits with 1 and prints only the
// message.
int UsageError(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n\n"
            << kUsage << kNetworkUsage << kWfpUsage << kDeviceUsage;
  return 2;
}

int Failure(const std::string& message) {
  std::cerr << "norvane-sim: " << message << "\n";
  return 1;
}

// found tells only whether the file opened. A file that opens but is empty gives an empty string
// with found set to true.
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
  // A relative HOSTFILE is resolved against the current directory. A resolution error is ignored
  // here and left to PlaceFile to report.
  const fs::path source = fs::absolute(arguments[1], ignored);
  std::string error;
  if (!platform::sim::PlaceFile(platform::sim::WideFromUtf8(arguments[0]), source, &error)) {
    return Failure(error);
  }
  std::cout << arguments[0] << " -> "
            << platform::sim::HostPathOf(platform::sim::WideFromUtf8(arguments[0])).string() << "\n";
  return 0;
}

int Clock(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    std::cout << platform::CurrentTimeSeconds() << "\n";
    return 0;
  }
  if (arguments.size() > 1) return UsageError("clock takes one argument");
  if (arguments[0] == "off") {
    platform::sim::ClearClock();
    return 0;
  }
  std::int64_t seconds = 0;
  const std::string& text = arguments[0];
  const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole argument must be digits, so "12abc" is rejected even though from_chars reads the 12.
  // A negative number is accepted.
  if (result != std::errc() || end != text.data() + text.size()) {
    return UsageError("not a number of seconds: " + text);
  }
  if (!platform::sim::SetClock(seconds)) return Failure("cannot set the machine's clock");
  return 0;
}

int State(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return UsageError("state takes at most one NAME");
  // An unknown NAME prints nothing and still exits 0.
  for (auto& [name, text] : platform::sim::StoredDocuments()) {
    if (arguments.size() == 1 && name != arguments[0]) continue;
    // A missing final newline is added so that the next document starts on its own line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::cout << text;
  }
  return 0;
}

// A count or a Windows error: decimal, or hexadecimal after "0x".
bool ParseNumber(const std::string& text, std::uint32_t* number) {
  // "0x1F" gives 31. A bare "0x" fails because no digits are left. A minus sign or a value too big
  // for 32 bits fails too.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [stop, result] = std::from_chars(begin, end, *number, hex ? 16 : 10);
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
  // Options come in pairs, hence the step of two. If an option is repeated, the last one wins.
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (i + 1 == arguments.size()) return UsageError(option + " needs a value");
    const std::string& value = arguments[i + 1];
    if (option == "--match") {
      rule.match = value;
    } else if (option == "--program") {
      rule.program = value;
    } else if (option == "--from" || option == "--times") {
      // The same parse fills either fromCall or times, depending on which option named it.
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
  // With no arguments, rest is empty and the action is "", so the call falls through to the usage
  // error.
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  // list and clear refuse extra arguments, while add passes the rest on for FaultsAdd to check.
  if (action == "list" && rest.empty()) return FaultsList();
  if (action == "add") return FaultsAdd(rest);
  if (action == "clear" && rest.empty()) return FaultsClear();
  return UsageError("faults takes list, add CALL ERROR [OPTIONS] or clear");
}

int Log() {
  bool found = false;
  const std::string log = ReadWholeFile(platform::HostPath(kTunnelLog), &found);
  if (!found) return Failure("no tunnel log at " + platform::HostPath(kTunnelLog).string());
  std::cout << log;
  return 0;
}

int Run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return UsageError("run needs a command line");
  std::string line;
  // Arguments are joined with single spaces and no quoting, so this join does not keep an argument
  // that contains spaces together.
  for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
  // The shell's UTF-8, in the machine's code page.
  line = platform::WideToAnsi(platform::sim::WideFromUtf8(line));
  // CreateProcessA takes its command line as a writable, null-terminated char buffer, hence this
  // copy.
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  platform::StartupInfo startup;
  // Both the flag and the show-window value are needed; without the flag the hide request is not
  // applied.
  startup.flags = platform::kStartfUseShowWindow;
  startup.showWindow = platform::kSwHide;
  platform::ProcessInformation child;
  if (!platform::CreateProcessA(nullptr, commandLine.data(), false, 0, nullptr, nullptr, startup,
                                &child)) {
    return Failure("cannot start \"" + line + "\" (error " +
                   std::to_string(platform::GetLastError()) + ")");
  }
  platform::WaitForSingleObject(child.process, platform::kInfinite);
  // GetExitCodeProcess's result is not checked, and the initial 1 is what prints if the call
  // writes nothing.
  std::uint32_t exitCode = 1;
  platform::GetExitCodeProcess(child.process, &exitCode);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  // The started command's exit code goes to stdout, while norvane-sim itself exits 0 once the
  // command has run.
  std::cout << exitCode << "\n";
  return 0;
}

// Serves both path and winpath: path maps a Windows path to its host location, winpath does the
// reverse.
int OneArgument(const std::vector<std::string>& arguments, const std::string& command,
                const std::string& what) {
  if (arguments.size() != 1) return UsageError(command + " needs " + what);
  if (command == "path") {
    std::cout << platform::sim::HostPathOf(platform::sim::WideFromUtf8(arguments[0])).string()
              << "\n";
  } else {
    std::cout << platform::sim::Utf8FromWide(platform::sim::WindowsPathOf(arguments[0])) << "\n";
  }
  return 0;
}

}  // namespace

// Built-in commands are matched first, then the network, wfp and device commands, so a built-in
// name would shadow one in those tables. root, init and log ignore any extra arguments.
int main(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage << kNetworkUsage << kWfpUsage << kDeviceUsage;
    return 0;
  }
  if (command == "root") {
    std::cout << platform::sim::SimRoot().string() << "\n";
    return 0;
  }
  if (command == "init") return Init();
  if (command == "path") return OneArgument(arguments, command, "WINPATH");
  if (command == "winpath") return OneArgument(arguments, command, "HOSTPATH");
  if (command == "place") return Place(arguments);
  if (command == "clock") return Clock(arguments);
  if (command == "state") return State(arguments);
  if (command == "faults") return Faults(arguments);
  if (command == "log") return Log();
  if (command == "run") return Run(arguments);
  if (IsNetworkCommand(command)) return RunNetworkCommand(command, arguments);
  if (command == "wfp") return RunWfpCommand(arguments);
  if (IsDeviceCommand(command)) return RunDeviceCommand(command, arguments);
  return UsageError("unknown command: " + command);
}
