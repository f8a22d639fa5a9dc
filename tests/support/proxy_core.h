// A real proxy core for the Linux tests: the `xray` adapter over Debian's
// v2ray, v2ray "proxy" servers, a small HTTP destination and the pieces that
// tie them together. Everything runs on 127.0.0.0/8.
//
// v2ray listens with SO_REUSEPORT, so a core left over from another test would
// silently share a port: ports come from FreeLoopbackPort, and every process is
// ended by its own process id when its owner goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvane::test {

// A TCP and UDP port free on 127.0.0.1 that no other test program using this
// function holds; it stays reserved for the rest of the calling program's life.
// 0 when none could be found.
int FreeLoopbackPort();

// The `xray` adapter built with the tests.
std::filesystem::path XrayAdapterPath();

// Copies the adapter to `destination` (for example a simulated machine's
// "xray.exe"), creating the folder; false with `error` set on failure.
bool InstallXrayAdapter(const std::filesystem::path& destination, std::string* error);

// A folder of its own under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` inside the folder and gives the file's path.
  std::filesystem::path Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// What a finished program did.
struct ProgramResult {
  bool finished = false;  // false: not started, or killed at the time limit
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with both streams collected, in a process group
// of its own: the group is killed after `timeout`, and anything the program
// left running in it is killed when it ends.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A long-running program in a process group of its own, both output streams
// going to one log file. Destruction ends the group: SIGTERM, then SIGKILL when
// it has not ended within two seconds, and the program is reaped.
class CoreProcess {
 public:
  static std::unique_ptr<CoreProcess> Start(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& environment, std::string* error);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  int pid() const { return pid_; }
  // Everything the program printed so far.
  std::string Output() const;
  // True once a TCP connection to address:port is accepted. A core that is
  // signalled in its first moments after opening a port dies of the signal,
  // so wait for this before stopping one on purpose.
  bool WaitForPort(const std::string& address, int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the output holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // False once the program has ended; `exitCode` then tells how (128 + signal
  // for a signal).
  bool IsRunning(int* exitCode = nullptr);
  void Stop();

 private:
  CoreProcess(int pid, std::filesystem::path log);

  int pid_;
  bool reaped_ = false;
  int exitCode_ = -1;
  std::filesystem::path log_;
};

enum class ProxyProtocol { kVmess, kShadowsocks, kSocks };

const char* ProxyProtocolName(ProxyProtocol protocol);
// For gtest's messages.
inline void PrintTo(ProxyProtocol protocol, std::ostream* out) {
  *out << ProxyProtocolName(protocol);
}

// A v2ray acting as the proxy server: one inbound of the protocol on
// address:port, a freedom outbound, its access log in Output().
class ProxyServer {
 public:
  static std::unique_ptr<ProxyServer> Start(ProxyProtocol protocol, const std::string& address,
                                            std::string* error);

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::string Output() const { return core_->Output(); }
  // True once the access log shows a connection carried to the destination
  // ("127.0.0.4:8080").
  bool WaitForCarried(const std::string& destination,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool HasCarried(const std::string& destination) const;

  // The JSON object of a client outbound that reaches this server.
  std::string ClientOutbound(const std::string& tag) const;

 private:
  ProxyServer(ProxyProtocol protocol, std::string address, int port);

  ProxyProtocol protocol_;
  std::string address_;
  int port_;
  ScratchDir dir_;
  std::unique_ptr<CoreProcess> core_;
};

// The outbound tag a core's access log gives for its first connection to the
// destination ("127.0.0.4:8080"); empty when the log shows none.
std::string AccessLogOutbound(const std::string& log, const std::string& destination);

// An HTTP server answering every request with 200 and a body naming itself
// ("hello from 127.0.0.4:PORT").
class HttpServer {
 public:
  static std::unique_ptr<HttpServer> Start(const std::string& address, std::string* error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "address:port".
  std::string Endpoint() const;
  std::string Body() const;

 private:
  HttpServer(std::string address, int port, int listenFd, int wakeFd);
  void Serve();

  std::string address_;
  int port_;
  int listenFd_;
  int wakeFd_;
  std::thread thread_;
};

// GET / from host:port through the SOCKS5 proxy on 127.0.0.1:socksPort (host
// as an IPv4 literal or a name the proxy resolves). The response body, or
// false with `error` set.
bool HttpGetViaSocks(int socksPort, const std::string& host, int port, std::string* body,
                     std::string* error);

// Data files for "geoip:" and "geosite:" rules: protobuf GeoIPList and
// GeoSiteList messages.
struct GeoIpEntry {
  std::string code;                 // "PRIVATE" for geoip:private
  std::vector<std::string> ranges;  // IPv4 CIDR, "127.0.0.0/8"
};
struct GeoSiteEntry {
  std::string code;                  // "TEST" for geosite:test
  std::vector<std::string> domains;  // domain and its subdomains
};
bool WriteGeoIpDat(const std::filesystem::path& path, const std::vector<GeoIpEntry>& entries);
bool WriteGeoSiteDat(const std::filesystem::path& path, const std::vector<GeoSiteEntry>& entries);

}  // namespace norvane::test
