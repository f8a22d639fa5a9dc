/*
 * Runs programs and proxy cores as children in their own process groups and talks to them over
 * loopback sockets. Spawn starts each child, HasEnded watches its leader without reaping, and
 * ReapGroup kills the group and reaps the leader. CoreProcess sends its output to a temporary log
 * that ProxyServer searches. ProxyServer writes a config into a ScratchDir and starts the core on
 * a port from FreeLoopbackPort. HttpServer answers on its own thread so that HttpGetViaSocks can
 * fetch through a SOCKS5 proxy, and the Write...Dat functions hand-encode protobuf rule files.
 */
#include "tests/support/proxy_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

extern char** environ;

namespace norvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Used as argv[0], which Spawn treats as a path without searching PATH.
constexpr char kV2ray[] = "/usr/bin/v2ray";
// Ports are drawn from 20000 up to 31999.
constexpr int kFirstReservedPort = 20000;
constexpr int kReservedPortCount = 12000;  // below Linux's ephemeral range

// Owns one descriptor and closes it when destroyed or Reset; moving leaves the source at -1, and
// Release hands the descriptor out unclosed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool ParseIpv4(const std::string& address, in_addr* out) {
  return inet_pton(AF_INET, address.c_str(), out) == 1;
}

sockaddr_in Ipv4Endpoint(const std::string& address, int port) {
  sockaddr_in endpoint = {};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
  ParseIpv4(address, &endpoint.sin_addr);
  return endpoint;
}

// The socket closes on return, so true only says the port was free at that moment, for this socket
// type, on 127.0.0.1.
bool CanBind(int port, int type) {
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in endpoint = Ipv4Endpoint("127.0.0.1", port);
  return fd.get() >= 0 &&
         bind(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

// Success means something listens there; the probe connection closes at once.
bool CanConnect(const std::string& address, int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in endpoint = Ipv4Endpoint(address, port);
  return fd.get() >= 0 &&
         connect(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

// The calling process's environment with `changes` applied, as envp strings.
std::vector<std::string> MergedEnvironment(const Environment& changes) {
  // A map, so a name in changes replaces the inherited value; entries without '=' are dropped and
  // the result is sorted by name.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) variables[name] = value;
  std::vector<std::string> merged;
  for (const auto& [name, value] : variables) merged.push_back(name + "=" + value);
  return merged;
}

// The pointers point into texts, which must outlive the result; the trailing null ends argv or
// envp.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv[0] in a new process group with the given standard streams.
int Spawn(const std::vector<std::string>& argv, const Environment& environment, int inFd, int outFd,
          int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies do not keep close-on-exec, so the O_CLOEXEC pipes and files reach the child only
  // as its standard streams.
  posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid, ...) reaches it
  // and whatever it starts within that group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> envp = MergedEnvironment(environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(envp);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno.
  int error = posix_spawn(&pid, argvPointers[0], &actions, &attributes, argvPointers.data(),
                          envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Whether the group leader has ended, without reaping it: while it stays a
// zombie its process group id cannot be handed to anyone else.
bool HasEnded(int pid, int* exitCode) {
  siginfo_t info = {};
  // WNOWAIT leaves the child waitable for ReapGroup; a failing waitid, as for a pid already
  // reaped, counts as ended.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info.si_pid == 0) return false;
  *exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

bool WaitForEnd(int pid, Clock::time_point deadline) {
  int exitCode = -1;
  // Polls every 5 ms and never reaps; false means the deadline passed with the leader still
  // running.
  while (!HasEnded(pid, &exitCode)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Kills whatever is left of the group, then reaps its leader.
int ReapGroup(int pid) {
  // The negative pid signals the whole group, the leader included if it still runs.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Same convention as HasEnded, so a leader that was still running reports 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A missing or unreadable file yields an empty string.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A close by the peer or any error, a receive timeout included, before count bytes arrive returns
// false.
bool ReceiveExactly(int fd, std::size_t count, std::string* bytes) {
  bytes->resize(count);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd, bytes->data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One HTTP response: its head and a body of Content-Length bytes (or up to
// the end of the stream without one). Reading by length matters: a core
// closes a relayed connection only a while after its far side has.
std::string ReceiveHttpResponse(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::size_t length = bytes.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; a head ending at offset 40 with length 12 returns
      // once 40 + 4 + 12 = 56 bytes are in.
      if (length != std::string::npos && length < headEnd &&
          bytes.size() >= headEnd + 4 + std::strtoul(bytes.c_str() + length + 16, nullptr, 10)) {
        return bytes;
      }
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or an error returns whatever arrived, which may be a partial or empty
    // response.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// After this, a blocked recv or send on fd fails once the timeout passes instead of waiting
// forever.
void SetTimeouts(int fd, std::chrono::seconds timeout) {
  timeval value = {};
  value.tv_sec = static_cast<time_t>(timeout.count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Big-endian, as SOCKS5 carries ports: 8080 (0x1F90) becomes 0x1F, 0x90.
std::string PortBytes(int port) {
  return {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
}

// The SOCKS5 greeting and CONNECT request; true once the proxy granted it.
bool SocksConnect(int fd, const std::string& host, int port, std::string* error) {
  std::string reply;
  // Offers version 5 with one method, no authentication, and requires the proxy to pick that
  // method.
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || !ReceiveExactly(fd, 2, &reply) ||
      reply != std::string("\x05\x00", 2)) {
    *error = "SOCKS greeting refused";
    return false;
  }
  // An IPv4 literal goes as address type 1 with its 4 bytes; any other host goes as type 3, a
  // length byte and the name.
  std::string request("\x05\x01\x00", 3);
  in_addr ipv4 = {};
  if (ParseIpv4(host, &ipv4)) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&ipv4), 4);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += PortBytes(port);
  if (!SendAll(fd, request) || !ReceiveExactly(fd, 4, &reply) || reply[1] != 0) {
    *error = "SOCKS CONNECT refused";
    return false;
  }
  // The bound address that follows is 4 bytes for type 1, 16 for type 4 or length-prefixed for
  // type 3; it and the port are read and dropped, so the stream starts at relayed data.
  std::size_t addressSize = reply[3] == '\x01' ? 4 : (reply[3] == '\x04' ? 16 : 0);
  if (reply[3] == '\x03') {
    if (!ReceiveExactly(fd, 1, &reply)) return false;
    addressSize = static_cast<unsigned char>(reply[0]);
  }
  if (!ReceiveExactly(fd, addressSize + 2, &reply)) {
    *error = "SOCKS reply cut short";
    return false;
  }
  return true;
}

// Base-128 varint, low 7 bits first with the high bit marking more: 300 becomes 0xAC 0x02.
void AppendVarint(std::string* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out += static_cast<char>(value);
}

void AppendBytesField(std::string* out, int field, const std::string& bytes) {
  // A protobuf key is the field number shifted left 3 plus the wire type, here 2 for
  // length-delimited bytes.
  AppendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  AppendVarint(out, bytes.size());
  *out += bytes;
}

void AppendVarintField(std::string* out, int field, std::uint64_t value) {
  // Wire type 0 for a varint value, so field 2 gets key 0x10.
  AppendVarint(out, static_cast<std::uint64_t>(field) << 3);
  AppendVarint(out, value);
}

bool WriteBinaryFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The server inbound and ClientOutbound share these credentials, so the outbound can authenticate
// to the inbound.
const char* kVmessId = "6f1a1f2e-3c4d-4b5a-8e9f-0a1b2c3d4e5f";
const char* kShadowsocksMethod = "aes-128-gcm";
const char* kShadowsocksPassword = "norvane-test";

std::string ServerInboundSettings(ProxyProtocol protocol) {
  switch (protocol) {
    case ProxyProtocol::kVmess:
      return std::string(R"({"clients": [{"id": ")") + kVmessId + R"(", "alterId": 0}]})";
    case ProxyProtocol::kShadowsocks:
      return std::string(R"({"method": ")") + kShadowsocksMethod + R"(", "password": ")" +
             kShadowsocksPassword + R"(", "network": "tcp"})";
    case ProxyProtocol::kSocks:
      return R"({"auth": "noauth", "udp": false})";
  }
  // Reached only for a value outside the enum.
  return "{}";
}

}  // namespace

// Serialized by the mutex within a process. A port is taken when this process wins an exclusive
// flock on its lock file in a shared temp folder and both TCP and UDP can bind it; held keeps the
// lock until the process ends, so other test processes skip that port.
int FreeLoopbackPort() {
  static std::mutex mutex;
  static std::vector<Fd> held;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard<std::mutex> lock(mutex);
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "norvane-test-ports";
  std::error_code ignored;
  if (std::filesystem::create_directories(folder, ignored)) {
    // Only when this call created the folder, so that processes of other users can add lock files
    // too.
    std::filesystem::permissions(folder, std::filesystem::perms::all, ignored);
  }
  for (int attempt = 0; attempt < kReservedPortCount; ++attempt) {
    int port = kFirstReservedPort + static_cast<int>(random() % kReservedPortCount);
    std::string lockPath = (folder / (std::to_string(port) + ".lock")).string();
    Fd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // A lock held elsewhere, or a lock file that cannot be opened, skips the port without waiting.
    if (lockFd.get() < 0 || flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!CanBind(port, SOCK_STREAM) || !CanBind(port, SOCK_DGRAM)) continue;
    held.push_back(std::move(lockFd));
    return port;
  }
  // Every draw failed; draws can repeat, so not each port was necessarily tried.
  return 0;
}

std::filesystem::path XrayAdapterPath() {
  return NORVANE_XRAY_ADAPTER;
}

bool InstallXrayAdapter(const std::filesystem::path& destination, std::string* error) {
  std::error_code failure;
  std::filesystem::create_directories(destination.parent_path(), failure);
  if (!failure) {
    std::filesystem::copy_file(XrayAdapterPath(), destination,
                               std::filesystem::copy_options::overwrite_existing, failure);
  }
  if (failure) *error = "cannot install the xray adapter: " + failure.message();
  return !failure;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX and creates the folder; on failure path_ stays empty and the
  // destructor removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Returns the path whether or not the write succeeded.
std::filesystem::path ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path file = path_ / name;
  WriteBinaryFile(file, bytes);
  return file;
}

// Stdin is /dev/null while stdout and stderr are collected apart. Reading goes on until both pipes
// end or the timeout passes, and the leader then gets what is left of the same deadline before its
// group is killed.
ProgramResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return result;
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int pid = Spawn(argv, environment, nothing.get(), outWrite.get(), errWrite.get());
  // Without closing the parent's write ends, the pipes would never report end of stream.
  outWrite.Reset();
  errWrite.Reset();
  if (pid < 0) return result;

  Clock::time_point deadline = Clock::now() + timeout;
  struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openStreams = 2;
  bool timedOut = false;
  while (openStreams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    // A poll error other than an interrupt stops reading early.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --openStreams;
      }
    }
  }
  // finished is false after a timeout, and a leader that ReapGroup had to kill reports 137.
  result.finished = !timedOut && WaitForEnd(pid, deadline);
  result.exitCode = ReapGroup(pid);
  return result;
}

std::unique_ptr<CoreProcess> CoreProcess::Start(const std::vector<std::string>& argv,
                                                const Environment& environment,
                                                std::string* error) {
  std::string logPattern =
      (std::filesystem::temp_directory_path() / "norvane-core-XXXXXX.log").string();
  // The 4 keeps the ".log" suffix while the XXXXXX is filled in; the parent's copies of both
  // descriptors close when they leave scope, after Spawn.
  Fd logFd(mkostemps(logPattern.data(), 4, O_CLOEXEC));
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (logFd.get() < 0 || nothing.get() < 0) {
    *error = "cannot create a log file for " + argv.front();
    return nullptr;
  }
  int pid = Spawn(argv, environment, nothing.get(), logFd.get(), logFd.get());
  if (pid < 0) {
    // No CoreProcess owns the log yet, so it is removed here.
    std::filesystem::remove(logPattern);
    *error = "cannot start " + argv.front();
    return nullptr;
  }
  return std::unique_ptr<CoreProcess>(new CoreProcess(pid, logPattern));
}

CoreProcess::CoreProcess(int pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}

CoreProcess::~CoreProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove(log_, ignored);
}

std::string CoreProcess::Output() const {
  // Rereads the whole log on each call, so each poll of WaitForOutput reads it again.
  return ReadWholeFile(log_);
}

bool CoreProcess::WaitForPort(const std::string& address, int port,
                              std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // Ends as soon as the core exits, with false even before the deadline.
  while (IsRunning()) {
    if (CanConnect(address, port)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool CoreProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// After Stop it answers from the stored code; before, it checks without reaping, and a running
// process leaves *exitCode as exitCode_.
bool CoreProcess::IsRunning(int* exitCode) {
  int code = exitCode_;
  bool ended = reaped_ || HasEnded(pid_, &code);
  if (exitCode) *exitCode = code;
  return !ended;
}

void CoreProcess::Stop() {
  if (reaped_) return;
  // SIGTERM to the group, up to 2 seconds to end, then ReapGroup kills what is left; reaped_ makes
  // later calls, the destructor's included, do nothing.
  kill(-pid_, SIGTERM);
  WaitForEnd(pid_, Clock::now() + std::chrono::seconds(2));
  exitCode_ = ReapGroup(pid_);
  reaped_ = true;
}

const char* ProxyProtocolName(ProxyProtocol protocol) {
  switch (protocol) {
    case ProxyProtocol::kVmess:
      return "vmess";
    case ProxyProtocol::kShadowsocks:
      return "shadowsocks";
    case ProxyProtocol::kSocks:
      return "socks";
  }
  return "";
}

ProxyServer::ProxyServer(ProxyProtocol protocol, std::string address, int port)
    : protocol_(protocol), address_(std::move(address)), port_(port) {}

// Starts the core with one inbound of the protocol on a reserved port and a freedom outbound. It
// returns once the port accepts connections; otherwise it returns nullptr with the log in error.
std::unique_ptr<ProxyServer> ProxyServer::Start(ProxyProtocol protocol, const std::string& address,
                                                std::string* error) {
  int port = FreeLoopbackPort();
  if (port == 0) {
    *error = "no free port for the proxy server";
    return nullptr;
  }
  std::unique_ptr<ProxyServer> server(new ProxyServer(protocol, address, port));
  std::string config = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": ")" +
                       address + R"(", "port": )" + std::to_string(port) + R"(, "protocol": ")" +
                       ProxyProtocolName(protocol) + R"(", "settings": )" +
                       ServerInboundSettings(protocol) + R"(}],
  "outbounds": [{"protocol": "freedom"}]
}
)";
  std::filesystem::path configPath = server->dir_.Write("server.json", config);
  server->core_ = CoreProcess::Start({kV2ray, "-config", configPath.string()}, {}, error);
  // An early return destroys server, which stops any core it started and removes its scratch
  // folder.
  if (!server->core_) return nullptr;
  if (!server->core_->WaitForPort(address, port)) {
    *error = "the proxy server did not open " + address + ":" + std::to_string(port) + ":\n" +
             server->Output();
    return nullptr;
  }
  return server;
}

bool ProxyServer::HasCarried(const std::string& destination) const {
  std::string log = Output();
  std::string needle = "accepted tcp:" + destination;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    std::size_t after = at + needle.size();
    if (after == log.size() || !std::isdigit(static_cast<unsigned char>(log[after]))) return true;
  }
  return false;
}

bool ProxyServer::WaitForCarried(const std::string& destination,
                                 std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!HasCarried(destination)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ProxyServer::ClientOutbound(const std::string& tag) const {
  std::string endpoint = R"("address": ")" + address_ + R"(", "port": )" + std::to_string(port_);
  std::string settings;
  switch (protocol_) {
    case ProxyProtocol::kVmess:
      settings = R"({"vnext": [{)" + endpoint + R"(, "users": [{"id": ")" + kVmessId +
                 R"(", "alterId": 0, "security": "auto"}]}]})";
      break;
    case ProxyProtocol::kShadowsocks:
      settings = R"({"servers": [{)" + endpoint + R"(, "method": ")" + kShadowsocksMethod +
                 R"(", "password": ")" + kShadowsocksPassword + R"("}]})";
      break;
    case ProxyProtocol::kSocks:
      settings = R"({"servers": [{)" + endpoint + "}]}";
      break;
  }
  // Same credentials as ServerInboundSettings, under the given tag.
  return R"({"tag": ")" + tag + R"(", "protocol": ")" + ProxyProtocolName(protocol_) +
         R"(", "settings": )" + settings + "}";
}

// The text in brackets after the first access-log line for destination; empty when there is no
// such line or no closing bracket.
std::string AccessLogOutbound(const std::string& log, const std::string& destination) {
  std::string needle = "accepted tcp:" + destination + " [";
  std::size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  std::size_t start = at + needle.size();
  std::size_t end = log.find(']', start);
  if (end == std::string::npos) return "";
  return log.substr(start, end - start);
}

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& address, std::string* error) {
  Fd listenFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in endpoint = Ipv4Endpoint(address, 0);
  socklen_t size = sizeof endpoint;
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
  if (listenFd.get() < 0 ||
      bind(listenFd.get(), reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
      listen(listenFd.get(), 16) != 0 ||
      getsockname(listenFd.get(), reinterpret_cast<sockaddr*>(&endpoint), &size) != 0) {
    *error = "cannot listen on " + address + ": " + std::strerror(errno);
    return nullptr;
  }
  int wake[2];
  // Here listenFd still owns the socket and closes it.
  if (pipe2(wake, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe";
    return nullptr;
  }
  std::unique_ptr<HttpServer> server(
      new HttpServer(address, ntohs(endpoint.sin_port), listenFd.Release(), wake[1]));
  int readEnd = wake[0];
  // The thread polls the listening socket and the wake pipe; it owns the read end through
  // wakeRead, and the raw pointer stays valid because the destructor joins the thread first.
  server->thread_ = std::thread([raw = server.get(), readEnd] {
    Fd wakeRead(readEnd);
    struct pollfd fds[2] = {{raw->listenFd_, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Any event on the wake pipe, including the hang-up when its write end closes, ends the
      // thread.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) raw->Serve();
    }
  });
  return server;
}

HttpServer::HttpServer(std::string address, int port, int listenFd, int wakeFd)
    : address_(std::move(address)), port_(port), listenFd_(listenFd), wakeFd_(wakeFd) {}

// Closing the wake end first lets the thread return; the listening socket closes only after the
// join, so the thread never polls a closed descriptor.
HttpServer::~HttpServer() {
  close(wakeFd_);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string HttpServer::Endpoint() const {
  return address_ + ":" + std::to_string(port_);
}

std::string HttpServer::Body() const {
  // Naming the endpoint lets a test tell which server answered.
  return "hello from " + Endpoint();
}

// One connection at a time on the server thread: reads up to the end of the head, ignores the
// request and answers 200 with Connection: close. A close or a 5-second timeout before the head is
// complete drops it unanswered.
void HttpServer::Serve() {
  Fd connection(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return;
  SetTimeouts(connection.get(), std::chrono::seconds(5));
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string body = Body();
  SendAll(connection.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body);
}

bool HttpGetViaSocks(int socksPort, const std::string& host, int port, std::string* body,
                     std::string* error) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in proxy = Ipv4Endpoint("127.0.0.1", socksPort);
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
    *error = "cannot reach the SOCKS port " + std::to_string(socksPort);
    return false;
  }
  SetTimeouts(fd.get(), std::chrono::seconds(10));
  if (!SocksConnect(fd.get(), host, port, error)) return false;
  std::string hostHeader = host + ":" + std::to_string(port);
  if (!SendAll(fd.get(),
               "GET / HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n")) {
    *error = "cannot send the request";
    return false;
  }
  std::string response = ReceiveHttpResponse(fd.get());
  std::size_t headEnd = response.find("\r\n\r\n");
  // Only a status line starting "HTTP/1.1 200 " counts; the error quotes at most 200 bytes.
  if (response.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos) {
    *error = "no HTTP 200 from " + hostHeader + ", got: " + response.substr(0, 200);
    return false;
  }
  *body = response.substr(headEnd + 4);
  return true;
}

bool WriteGeoIpDat(const std::filesystem::path& path, const std::vector<GeoIpEntry>& entries) {
  std::string list;
  for (const GeoIpEntry& entry : entries) {
    std::string geoIp;
    AppendBytesField(&geoIp, 1, entry.code);
    for (const std::string& range : entry.ranges) {
      std::size_t slash = range.find('/');
      in_addr address = {};
      // A range without a slash or with a bad IPv4 address fails before the file is written.
      if (slash == std::string::npos || !ParseIpv4(range.substr(0, slash), &address)) return false;
      std::string cidr;
      AppendBytesField(&cidr, 1, std::string(reinterpret_cast<const char*>(&address), 4));
      AppendVarintField(&cidr, 2, std::strtoul(range.c_str() + slash + 1, nullptr, 10));
      AppendBytesField(&geoIp, 2, cidr);
    }
    AppendBytesField(&list, 1, geoIp);
  }
  return WriteBinaryFile(path, list);
}

// Same nesting as WriteGeoIpDat: the code is field 1, and each domain is a field-2 message with
// the type as field 1 and the name as field 2.
bool WriteGeoSiteDat(const std::filesystem::path& path, const std::vector<GeoSiteEntry>& entries) {
  constexpr std::uint64_t kDomainType = 2;  // the domain and its subdomains
  std::string list;
  for (const GeoSiteEntry& entry : entries) {
    std::string geoSite;
    AppendBytesField(&geoSite, 1, entry.code);
    for (const std::string& name : entry.domains) {
      std::string domain;
      AppendVarintField(&domain, 1, kDomainType);
      AppendBytesField(&domain, 2, name);
      AppendBytesField(&geoSite, 2, domain);
    }
    AppendBytesField(&list, 1, geoSite);
  }
  return WriteBinaryFile(path, list);
}

}  // namespace norvane::test
