// The program that runs a VPN session in the session tests, placed in a
// machine as the application's executable (norvane.exe) so that the engine
// finds its programs and ends its strays as it does in the product. It makes
// one VpnService at start and then reads commands, one a line, from standard
// input, answering each with one line on standard output:
//   start PATH     VpnService::Start with the configuration in the host file
//                  PATH: "start ok" or "start error MESSAGE"
//   stop           "stopped"
//   settle         waits for the DNS restore threads a stop started: "settled"
//   status         "status running=0|1 ready=0|1 up=N down=N socks=PORT"
//   delay URL      "delay N": GetConnectedServerDelay
//   find           "find xray=PATH tun2socks=PATH" ("-" for none), UTF-8
//   kill-strays    VpnService::KillStrayEngineProcesses: "killed"
//   env NAME=VALUE sets the variable for the programs started later: "env ok"
//   unenv NAME     removes it: "unenv ok"
// Once constructed it writes "ready"; the exit callback writes
// "exit-callback running=0|1 ready=0|1". At the end of input the object is
// destroyed (its destructor stops the session), the DNS restore threads are
// waited for, as the application's teardown does, and "exited" is written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/dns/dns_leak_protection.h"
#include "engine/unicode_text.h"
#include "engine/vpn_service.h"
#include "tests/engine/vpn_service_test_peer.h"
#include "tests/support/session_host_mark.h"

using namespace norvane;

namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

// Each answer is preceded by a mark on standard error, written in one piece
// (standard error is unbuffered): a reader of both pipes that has the answer
// and its mark has everything the engine wrote there before the answer.
void Answer(const std::string& line) {
  const std::lock_guard<std::mutex> lock(OutputMutex());
  std::fputc(norvane::test::kAnswerMark, stderr);
  std::cout << line << std::endl;
}

std::string Flags(const VpnService& service) {
  return std::string("running=") + (VpnServiceTestPeer::IsRunning(service) ? "1" : "0") +
         " ready=" + (service.IsTunnelReady() ? "1" : "0");
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string PathText(const std::optional<std::wstring>& path) {
  return path ? WideToUtf8(path->c_str()) : "-";
}

std::string Status(VpnService& service) {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  service.GetTrafficStats(&up, &down);
  return "status " + Flags(service) + " up=" + std::to_string(up) +
         " down=" + std::to_string(down) +
         " socks=" + std::to_string(VpnServiceTestPeer::SocksPort(service));
}

void Execute(VpnService& service, const std::string& command, const std::string& argument) {
  if (command == "start") {
    const std::string error = service.Start(ReadHostFile(argument));
    Answer(error.empty() ? "start ok" : "start error " + error);
  } else if (command == "stop") {
    service.Stop();
    Answer("stopped");
  } else if (command == "settle") {
    WaitForDnsRestoreThreads();
    Answer("settled");
  } else if (command == "status") {
    Answer(Status(service));
  } else if (command == "delay") {
    Answer("delay " + std::to_string(service.GetConnectedServerDelay(argument)));
  } else if (command == "find") {
    Answer("find xray=" + PathText(service.FindXrayExecutable()) +
           " tun2socks=" + PathText(service.FindTun2SocksExecutable()));
  } else if (command == "kill-strays") {
    VpnService::KillStrayEngineProcesses();
    Answer("killed");
  } else if (command == "env") {
    const std::size_t equals = argument.find('=');
    setenv(argument.substr(0, equals).c_str(), argument.substr(equals + 1).c_str(), 1);
    Answer("env ok");
  } else if (command == "unenv") {
    unsetenv(argument.c_str());
    Answer("unenv ok");
  } else {
    Answer("unknown " + command);
  }
}

}  // namespace

int main() {
  {
    VpnService service;
    service.SetExitCallback([&service] { Answer("exit-callback " + Flags(service)); });
    Answer("ready");
    for (std::string line; std::getline(std::cin, line);) {
      const std::size_t blank = line.find(' ');
      Execute(service, line.substr(0, blank),
              blank == std::string::npos ? std::string() : line.substr(blank + 1));
    }
  }
  WaitForDnsRestoreThreads();
  Answer("exited");
  return 0;
}
