// The program that drives the engine facade in the facade tests, placed in
// a machine as the application's executable. It registers an exit handler,
// builds the facade as the plugin's constructor does (not when its argument
// is "lookup"), sets its exit callback, writes "ready" and then reads
// commands, one a line, from standard input, answering each with one line on
// standard output:
//   start PATH         VPN-mode start with the configuration in the host file
//   start-proxy PATH   proxy-only start: "start ok" or "start error MESSAGE"
//   stop               "stopped"
//   settle             waits for the DNS restore threads a stop started: "settled"
//   status             "status running=0|1 ready=0|1 adapter=0|1 up=N down=N"
//   version            "version TEXT"
//   delay URL          "delay N": the connected server's delay
//   server-delay PATH URL
//                      "server-delay N": the delay of the configuration in PATH
//   server-delays K PATH URL
//                      K of them at once, each on a thread of its own:
//                      "server-delays N1 N2 ..." in the order started
//   find               "find PATH" (UTF-8, "-" for none): proxy-only mode's xray
//   assets PATH        "assets FOLDER" ("-" for none) for the xray at PATH
//   env NAME           "env VALUE" ("-" when unset)
//   exit CODE          ends the process with the code through the runtime's
//                      exit, with the rest of the input unread
// "find" and "assets" need no facade. The exit callback writes "exit-callback running=0|1".
// At the end of input the program returns from main; the facade's exit-time
// teardown runs, and then the handler writes "exited".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns_leak_protection.h"
#include "engine/unicode_text.h"
#include "facade/vpn_facade.h"
#include "platform/environment.h"
#include "tests/support/session_host_mark.h"

using namespace norvane;

namespace {

std::mutex& OutputMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

void Answer(const std::string& line) {
  const std::lock_guard<std::mutex> lock(OutputMutex());
  std::fputc(norvane::test::kAnswerMark, stderr);
  std::cout << line << std::endl;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string PathText(const std::optional<std::wstring>& path) {
  return path ? WideToUtf8(path->c_str()) : "-";
}

VpnFacade& Facade() {
  static VpnFacade& facade = []() -> VpnFacade& {
    VpnFacade& built = VpnFacade::Instance();
    built.SetExitCallback([] {
      Answer(std::string("exit-callback running=") +
             (VpnFacade::Instance().IsRunning() ? "1" : "0"));
    });
    return built;
  }();
  return facade;
}

std::string Status() {
  VpnFacade& facade = Facade();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  facade.GetTrafficStats(&up, &down);
  return std::string("status running=") + (facade.IsRunning() ? "1" : "0") +
         " ready=" + (facade.IsTunnelReady() ? "1" : "0") +
         " adapter=" + (facade.IsAdapterPresent() ? "1" : "0") + " up=" + std::to_string(up) +
         " down=" + std::to_string(down);
}

std::string EnvironmentValue(const std::string& name) {
  char value[1024] = {};
  return platform::GetEnvironmentVariableA(name.c_str(), value, sizeof value) > 0 ? value : "-";
}

void Execute(const std::string& command, const std::string& argument) {
  if (command == "start" || command == "start-proxy") {
    std::string error;
    const bool started = Facade().Start(ReadHostFile(argument), command == "start-proxy", &error);
    Answer(started ? "start ok" : "start error " + error);
  } else if (command == "stop") {
    Facade().Stop();
    Answer("stopped");
  } else if (command == "settle") {
    WaitForDnsRestoreThreads();
    Answer("settled");
  } else if (command == "status") {
    Answer(Status());
  } else if (command == "version") {
    Answer("version " + Facade().GetCoreVersion());
  } else if (command == "delay") {
    Answer("delay " + std::to_string(Facade().GetConnectedServerDelay(argument)));
  } else if (command == "server-delay") {
    const std::size_t blank = argument.find(' ');
    Answer("server-delay " + std::to_string(Facade().GetServerDelay(
                                 ReadHostFile(argument.substr(0, blank)),
                                 blank == std::string::npos ? "" : argument.substr(blank + 1))));
  } else if (command == "server-delays") {
    const std::size_t first = argument.find(' ');
    const std::size_t second = argument.find(' ', first + 1);
    const std::string config = ReadHostFile(argument.substr(first + 1, second - first - 1));
    const std::string url = argument.substr(second + 1);
    std::vector<int> delays(static_cast<std::size_t>(std::atoi(argument.c_str())), 0);
    std::vector<std::thread> probes;
    for (int& delay : delays) {
      probes.emplace_back(
          [&delay, &config, &url] { delay = Facade().GetServerDelay(config, url); });
    }
    std::string line = "server-delays";
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probes[i].join();
      line += " " + std::to_string(delays[i]);
    }
    Answer(line);
  } else if (command == "find") {
    Answer("find " + PathText(ProxyService::FindXrayExecutable()));
  } else if (command == "assets") {
    Answer("assets " + PathText(ProxyService::FindXrayAssets(Utf8ToWide(argument))));
  } else if (command == "env") {
    Answer("env " + EnvironmentValue(argument));
  } else if (command == "exit") {
    std::exit(std::atoi(argument.c_str()));
  } else {
    Answer("unknown " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registered before the facade, so that it runs after the facade's
  // teardown.
  std::atexit([] {
    WaitForDnsRestoreThreads();
    Answer("exited");
  });
  if (argc < 2 || std::string(argv[1]) != "lookup") Facade();
  Answer("ready");
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t blank = line.find(' ');
    Execute(line.substr(0, blank),
            blank == std::string::npos ? std::string() : line.substr(blank + 1));
  }
  return 0;
}
