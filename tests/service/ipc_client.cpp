// A client of the tunnel service for tests and the demo, named
// norvane_ipc_client.exe wherever it is placed. Usage:
//   norvane_ipc_client.exe ping | stop | status | code N
//   norvane_ipc_client.exe start vpn|proxy CONFIGFILE [MS]   and stay MS ms after it
//   norvane_ipc_client.exe silent MS      connect, send nothing for up to MS ms
//   norvane_ipc_client.exe half MS        send a code and half a frame, wait up to MS ms
// (both end early once the service drops the connection)
//   norvane_ipc_client.exe load N         N status requests, one after another
// Prints the reply (for load, how many were answered); a request that gets
// no reply prints "no reply (error E)" and ends with 1; a pipe that cannot
// be opened ends with 2.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/ipc/pipe_protocol.h"

namespace {

using norvane::ipc::Command;

constexpr std::uint32_t kWaitMs = 5000;

platform::Handle Open() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    platform::WaitNamedPipeW(norvane::ipc::kPipeName, kWaitMs);
    const platform::Handle pipe = platform::CreateFileW(
        norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0);
    if (pipe != platform::kInvalidHandleValue) return pipe;
    const std::uint32_t error = platform::GetLastError();
    if (error != platform::kErrorPipeBusy && error != platform::kErrorFileNotFound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return platform::kInvalidHandleValue;
}

// One request; the reply, or nothing with the last error.
std::optional<std::string> Request(std::uint32_t code, const std::string& payload) {
  const platform::Handle pipe = Open();
  if (pipe == platform::kInvalidHandleValue) {
    std::cout << "cannot open the pipe (error " << platform::GetLastError() << ")\n";
    platform::ExitProcess(2);
  }
  platform::SetNamedPipeHandleState(pipe, platform::kPipeReadmodeByte);
  std::string reply;
  const bool answered = norvane::ipc::WriteNumber(pipe, code) &&
                        norvane::ipc::WriteFrame(pipe, payload) &&
                        norvane::ipc::ReadFrame(pipe, &reply);
  const std::uint32_t error = platform::GetLastError();
  platform::CloseHandle(pipe);
  if (!answered) {
    std::cout << "no reply (error " << error << ")\n";
    return std::nullopt;
  }
  return reply;
}

int Print(const std::optional<std::string>& reply) {
  if (!reply) return 1;
  std::cout << *reply << "\n";
  return 0;
}

int Hold(bool sendHalf, int milliseconds) {
  const platform::Handle pipe = Open();
  if (pipe == platform::kInvalidHandleValue) return 2;
  if (sendHalf) {
    norvane::ipc::WriteNumber(pipe, static_cast<std::uint32_t>(Command::Status));
    norvane::ipc::WriteNumber(pipe, 10);
    norvane::ipc::WriteExact(pipe, "half", 4);
  }
  std::cout << "connected\n" << std::flush;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::uint32_t waiting = 0;
  while (std::chrono::steady_clock::now() < until && platform::PeekNamedPipe(pipe, &waiting) &&
         waiting == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reply;
  const bool answered = norvane::ipc::ReadFrame(pipe, &reply);
  platform::CloseHandle(pipe);
  std::cout << (answered ? reply : "dropped") << "\n";
  return 0;
}

int Load(int count) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const std::optional<std::string> reply =
        Request(static_cast<std::uint32_t>(Command::Status), "");
    if (reply && reply->starts_with("OK running=")) ++answered;
  }
  std::cout << answered << "\n";
  return answered == count ? 0 : 1;
}

// The path is the machine's (C:\...), as a Windows client would take it.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(platform::HostPath(platform::AnsiToWide(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string argument = argc > 2 ? argv[2] : "";
  if (command == "ping") return Print(Request(static_cast<std::uint32_t>(Command::Ping), ""));
  if (command == "stop") return Print(Request(static_cast<std::uint32_t>(Command::Stop), ""));
  if (command == "status") return Print(Request(static_cast<std::uint32_t>(Command::Status), ""));
  if (command == "code" && argc > 2) {
    return Print(Request(static_cast<std::uint32_t>(std::stoul(argument)), ""));
  }
  if (command == "start" && argc > 3) {
    const std::string payload =
        norvane::ipc::FormatStartPayload(argument == "proxy", ReadWholeFile(argv[3]));
    const int printed = Print(Request(static_cast<std::uint32_t>(Command::Start), payload));
    if (argc > 4) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
    return printed;
  }
  if (command == "emptystart") {
    return Print(Request(static_cast<std::uint32_t>(Command::Start), ""));
  }
  if ((command == "silent" || command == "half") && argc > 2) {
    return Hold(command == "half", std::stoi(argument));
  }
  if (command == "load" && argc > 2) return Load(std::stoi(argument));
  std::cerr << "usage: norvane_ipc_client.exe ping|stop|status|code N|start vpn|proxy FILE|"
               "emptystart|silent MS|half MS|load N\n";
  return 2;
}
