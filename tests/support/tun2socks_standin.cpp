// tun2socks for the tests, placed in a machine as tun2socks.exe. It takes the
// command line the engine gives the real one,
//   tun2socks.exe -device tun://NAME -proxy socks5://127.0.0.1:PORT -loglevel info
// opens the Wintun adapter NAME through wintun.dll (searched as Windows
// searches a library: the program's folder first) and runs a session on it,
// so that the adapter's media is up while the program runs; checks that the
// SOCKS endpoint answers a SOCKS5 greeting; writes a few log lines as the
// real program does; and runs until it is killed.
//
// A step that fails writes a "level=fatal" line to standard error and ends
// with exit code 1. Tests steer it through its environment:
//   NORVANE_TUN2SOCKS_FAIL=start     fail before opening anything
//   NORVANE_TUN2SOCKS_EXIT_WHEN=PATH once up, end with exit code 1 as soon
//                                    as the host file PATH exists
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/wintun.h"

namespace {

constexpr std::uint32_t kRingCapacity = 0x400000;
constexpr int kHandshakeTimeoutMs = 3000;

struct Options {
  std::string device;
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
};

// One write per line, as a logger writes its records.
void Log(std::FILE* stream, const std::string& level, const std::string& message) {
  const std::string line = "level=" + level + " msg=\"" + message + "\"\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Ends at once, as the real program does on a fatal error, so that no
// exit-time report of the sanitizers follows the fatal line.
[[noreturn]] int Fatal(const std::string& message) {
  Log(stderr, "fatal", message);
  std::_Exit(1);
}

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "socks5://HOST:PORT".
bool ParseProxy(const std::string& url, Options* options) {
  constexpr std::string_view kScheme = "socks5://";
  if (url.rfind(kScheme, 0) != 0) return false;
  const std::string rest = url.substr(kScheme.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const int port = std::atoi(rest.c_str() + colon + 1);
  if (port <= 0 || port > 0xFFFF) return false;
  options->proxyHost = rest.substr(0, colon);
  options->proxyPort = static_cast<std::uint16_t>(port);
  return true;
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "-device") {
      options.device = value;
    } else if (flag == "-proxy") {
      if (!ParseProxy(value, &options)) return std::nullopt;
    } else if (flag != "-loglevel") {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.device.rfind("tun://", 0) != 0 || options.proxyPort == 0) {
    return std::nullopt;
  }
  return options;
}

// A SOCKS5 greeting without authentication, answered with version 5 and
// method 0.
bool AnswersSocks5(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool answered = false;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3) {
    pollfd ready{fd, POLLIN, 0};
    unsigned char reply[2] = {};
    answered = ::poll(&ready, 1, kHandshakeTimeoutMs) == 1 &&
               ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0;
  }
  ::close(fd);
  return answered;
}

template <class Function>
Function* Resolve(platform::Module module, const char* name) {
  return reinterpret_cast<Function*>(platform::GetProcAddress(module, name));
}

void RunUntilKilled() {
  const std::string exitWhen = Environment("NORVANE_TUN2SOCKS_EXIT_WHEN");
  if (exitWhen.empty()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  while (::access(exitWhen.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Fatal("[STACK] device closed unexpectedly");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string(Environment("NORVANE_TUN2SOCKS_FAIL")) == "start") {
    return Fatal("failed to start: the test asked for it");
  }
  const std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    return Fatal("usage: tun2socks -device tun://NAME -proxy socks5://HOST:PORT -loglevel LEVEL");
  }
  const std::string name = options->device.substr(6);

  const platform::Module wintun = platform::LoadLibraryW(L"wintun.dll");
  if (wintun == nullptr)
    return Fatal("load wintun.dll: error " + std::to_string(platform::GetLastError()));
  auto* open = Resolve<platform::WintunOpenAdapterFunc>(wintun, platform::kWintunOpenAdapterName);
  auto* start =
      Resolve<platform::WintunStartSessionFunc>(wintun, platform::kWintunStartSessionName);
  if (open == nullptr || start == nullptr) return Fatal("wintun.dll lacks its entry points");
  const platform::WintunAdapterHandle adapter = open(platform::AnsiToWide(name).c_str());
  if (adapter == nullptr) {
    return Fatal("open tun device " + name + ": error " + std::to_string(platform::GetLastError()));
  }
  if (start(adapter, kRingCapacity) == nullptr) {
    return Fatal("start wintun session: error " + std::to_string(platform::GetLastError()));
  }
  const std::string proxy =
      "socks5://" + options->proxyHost + ":" + std::to_string(options->proxyPort);
  if (!AnswersSocks5(options->proxyHost, options->proxyPort)) {
    return Fatal("proxy " + proxy + " does not answer a SOCKS5 greeting");
  }
  Log(stdout, "info", "[TUN] opened wintun adapter " + name);
  Log(stdout, "info", "[STACK] " + options->device + " <-> " + proxy);
  Log(stderr, "info", "[DNS] hijack disabled; queries go through the proxy");
  RunUntilKilled();
}
