// WinHTTP on the simulated machine: a synchronous HTTP/1.1 client over the
// host's TCP sockets. Names resolve through the machine's resolver
// (ResolveName), as getaddrinfo's do on the sim, filters and all.
//
// What it models, as WinHTTP documents it: sessions, connections and
// requests as handles of their own kinds; a named proxy list of CERN-type
// proxies ("host:port" for every scheme, "http=host:port" and
// "https=host:port" for one), a bypass list of host names and "<local>";
// the four time-outs with WinHttpSetTimeouts' defaults (resolve without
// limit, connect 60 s, send and receive 30 s); requests sent by
// WinHttpSendRequest and their status line and headers read by
// WinHttpReceiveResponse; WinHttpCrackUrl for http and https URLs.
//
// What it takes from beyond the documentation: an entry "socks=host:port"
// (default port 1080) sends every request that no CERN-type entry serves
// through that proxy as SOCKS version 4, the only one WinINet and WinHTTP
// speak: WinHTTP resolves the host name itself and sends the IPv4 address
// (no 4a, no SOCKS5), so a name the machine cannot resolve fails the request
// with ERROR_WINHTTP_NAME_NOT_RESOLVED before the proxy is asked.
//
// What it does not do: TLS. A secure request connects (through its proxy)
// and then fails with ERROR_WINHTTP_SECURE_FAILURE. Asynchronous sessions
// (WINHTTP_FLAG_ASYNC) are refused with ERROR_INVALID_PARAMETER.
//
// Fault rules reach WinHttpOpen by the proxy list, WinHttpConnect by the
// server name and WinHttpSendRequest by "host:port" of the request.
#include "platform/winhttp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "platform/sim/text.h"
#include "sim_internal.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// WinHttpOpen refuses a session with this flag set, since all I/O here is blocking.
constexpr std::uint32_t kWinHttpFlagAsync = 0x10000000;
constexpr std::uint16_t kSocksDefaultPort = 1080;
// 0 means no limit: RemainingMs treats 0 and -1 the same way.
constexpr int kDefaultResolveTimeoutMs = 0;
constexpr int kDefaultConnectTimeoutMs = 60000;
constexpr int kDefaultSendTimeoutMs = 30000;
constexpr int kDefaultReceiveTimeoutMs = 30000;
// ReadResponseHead checks this before each read. A head can therefore grow up to one receive
// buffer past the limit before the request fails.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Each connection and request copies its parent's time-outs when it is created. A later
// WinHttpSetTimeouts on the parent does not reach children that already exist.
struct Timeouts {
  int resolve = kDefaultResolveTimeoutMs;
  int connect = kDefaultConnectTimeoutMs;
  int send = kDefaultSendTimeoutMs;
  int receive = kDefaultReceiveTimeoutMs;
};

struct ProxyEntry {
  // "" for every scheme, else "http", "https" or "socks".
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Owns one file descriptor. Declaring the move constructor removes the implicit copy, so there is
// only ever one owner. Move assignment swaps, so the old descriptor is closed when the moved-from
// Socket is destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One struct serves all three handle kinds, and each kind uses only its own fields. The shared
// parent pointer keeps a session or connection alive after its handle is closed, for as long as a
// child uses it.
struct InternetObject {
  enum class Kind { kSession, kConnect, kRequest };
  enum class State { kOpen, kSent, kReceived };

  Kind kind = Kind::kSession;
  Timeouts timeouts;
  // Session.
  std::string userAgent;
  std::vector<ProxyEntry> proxies;
  std::vector<std::string> bypass;
  // Connection and request: the session (for the request, through its
  // connection) they belong to.
  std::shared_ptr<InternetObject> parent;
  Endpoint server;
  // Request.
  std::string verb;
  std::string object;
  bool secure = false;
  // Moves only forward: kOpen, then kSent after WinHttpSendRequest, then kReceived after
  // WinHttpReceiveResponse. A request can therefore be sent at most once successfully.
  State state = State::kOpen;
  Socket socket;
};

// The mutex and the map are allocated once and never destroyed, so they stay usable even during
// static destruction at exit.
std::mutex& ObjectsMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::map<HInternet, std::shared_ptr<InternetObject>>& Objects() {
  static auto& objects = *new std::map<HInternet, std::shared_ptr<InternetObject>>;
  return objects;
}

// The handle is the object's own address, which stays unique while the map holds the owning
// reference.
HInternet Add(std::shared_ptr<InternetObject> object) {
  const auto handle = reinterpret_cast<HInternet>(object.get());
  const std::lock_guard<std::mutex> lock(ObjectsMutex());
  Objects().emplace(handle, std::move(object));
  return handle;
}

// The shared_ptr is copied under the lock. The object then outlives a concurrent
// WinHttpCloseHandle for as long as the caller holds the copy. Passing no kind accepts any kind.
std::shared_ptr<InternetObject> Lookup(HInternet handle, std::optional<InternetObject::Kind> kind) {
  std::shared_ptr<InternetObject> object;
  {
    const std::lock_guard<std::mutex> lock(ObjectsMutex());
    const auto found = Objects().find(handle);
    if (found != Objects().end()) object = found->second;
  }
  if (!object) {
    sim::detail::SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (kind && object->kind != *kind) {
    sim::detail::SetLastError(kErrorWinHttpIncorrectHandleType);
    return nullptr;
  }
  return object;
}

bool FailWith(std::uint32_t error) {
  sim::detail::SetLastError(error);
  return false;
}

HInternet NoHandle(std::uint32_t error) {
  sim::detail::SetLastError(error);
  return nullptr;
}

// Changes ASCII letters only.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Splits on ';', space and tab and drops empty items. The appended ';' flushes the last item.
// Example: "a; b;;c" gives "a", "b", "c".
std::vector<std::string> ListItems(const std::string& list) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : list + ";") {
    if (c == ';' || c == ' ' || c == '\t') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// Rejects port 0 as well as any value above 65535.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  const std::optional<std::uint32_t> port = sim::ParseDecimal(text);
  if (!port || *port == 0 || *port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::uint16_t DefaultProxyPort(const std::string& scheme) {
  if (scheme == "socks") return kSocksDefaultPort;
  return scheme == "https" ? kInternetDefaultHttpsPort : kInternetDefaultHttpPort;
}

// "[scheme=][scheme://]host[:port]".
std::optional<ProxyEntry> ParseProxyEntry(const std::string& item) {
  ProxyEntry entry;
  std::string rest = item;
  if (const std::size_t equals = rest.find('='); equals != std::string::npos) {
    entry.scheme = Lower(rest.substr(0, equals));
    rest = rest.substr(equals + 1);
  }
  if (const std::size_t separator = rest.find("://"); separator != std::string::npos) {
    rest = rest.substr(separator + 3);
  }
  const std::size_t colon = rest.rfind(':');
  entry.host = rest.substr(0, colon);
  if (entry.host.empty()) return std::nullopt;
  if (colon == std::string::npos) {
    entry.port = DefaultProxyPort(entry.scheme);
    return entry;
  }
  const std::optional<std::uint16_t> port = ParsePort(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  entry.port = *port;
  return entry;
}

// "<local>" matches any host name with no dot. Every other entry must equal the host exactly,
// ignoring ASCII case; there are no wildcards.
bool Bypasses(const InternetObject& session, const std::string& host) {
  for (const std::string& entry : session.bypass) {
    if (entry == "<local>" && host.find('.') == std::string::npos) return true;
    if (Lower(entry) == Lower(host)) return true;
  }
  return false;
}

// The entry that serves a request of the scheme: its own, else one for
// every scheme, else a SOCKS entry; none for a direct connection.
std::optional<ProxyEntry> ProxyFor(const InternetObject& session, const std::string& scheme,
                                   const std::string& host) {
  if (Bypasses(session, host)) return std::nullopt;
  // Each pass scans the list in order, and the first entry with that scheme wins. Example: for an
  // http request with "socks=s:1080 p:3128", the "" pass picks p, so the SOCKS entry is used only
  // if nothing else matches.
  for (const char* wanted : {scheme.c_str(), "", "socks"}) {
    for (const ProxyEntry& entry : session.proxies) {
      if (entry.scheme == wanted) return entry;
    }
  }
  return std::nullopt;
}

std::optional<sim::Ipv4Address> ResolveHost(const std::string& name) {
  if (const std::optional<sim::Ipv4Address> literal = sim::ParseIpv4(name)) return literal;
  if (Lower(name) == "localhost") return 0x7F000001;
  const std::vector<sim::Ipv4Address> addresses = sim::ResolveName(name).addresses;
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// What is left of a time-out (0 and -1 mean none) as a poll() wait.
int RemainingMs(int timeoutMs, Clock::time_point start) {
  if (timeoutMs <= 0) return -1;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// Waits for the socket to become ready for the events; false with the last
// error set on time-out.
bool WaitReady(const Socket& socket, short events, int timeoutMs, Clock::time_point start) {
  // On EINTR the loop retries, and the remaining time is recomputed from the same start.
  // Interruptions therefore never stretch the total wait.
  pollfd ready{socket.fd(), events, 0};
  for (;;) {
    const int waited = ::poll(&ready, 1, RemainingMs(timeoutMs, start));
    if (waited > 0) return true;
    if (waited == 0) return FailWith(kErrorWinHttpTimeout);
    if (errno != EINTR) return FailWith(kErrorWinHttpConnectionError);
  }
}

std::optional<Socket> ConnectTo(sim::Ipv4Address address, std::uint16_t port, int timeoutMs) {
  // The socket is non-blocking so that connect can be bounded by the connect time-out.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    FailWith(kErrorWinHttpInternalError);
    return std::nullopt;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(address);
  const Clock::time_point start = Clock::now();
  // If connect succeeds at once, the wait and the error check are skipped.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) {
      FailWith(kErrorWinHttpCannotConnect);
      return std::nullopt;
    }
    if (!WaitReady(socket, POLLOUT, timeoutMs, start)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    // Once the socket is writable, SO_ERROR holds the result of the pending connect.
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      FailWith(kErrorWinHttpCannotConnect);
      return std::nullopt;
    }
  }
  const int noDelay = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return socket;
}

// One start time covers the whole string, so the time-out limits the total send, not each chunk.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool SendAll(const Socket& socket, const std::string& bytes, int timeoutMs) {
  const Clock::time_point start = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitReady(socket, POLLOUT, timeoutMs, start)) return false;
    const ssize_t count =
        ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) return FailWith(kErrorWinHttpConnectionError);
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// Exactly count bytes; false on time-out or when the peer closes first.
bool ReceiveExactly(const Socket& socket, std::size_t count, int timeoutMs, std::string* bytes) {
  const Clock::time_point start = Clock::now();
  bytes->clear();
  // Never asks for more than is still missing, so bytes after count stay on the socket for later
  // reads.
  char buffer[256];
  while (bytes->size() < count) {
    if (!WaitReady(socket, POLLIN, timeoutMs, start)) return false;
    const std::size_t wanted = std::min(sizeof buffer, count - bytes->size());
    const ssize_t got = ::recv(socket.fd(), buffer, wanted, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return FailWith(kErrorWinHttpConnectionError);
    bytes->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A SOCKS4 CONNECT (no user id) to the resolved address; a refusal reads
// as a connection that could not be made.
bool SocksConnect(const Socket& socket, sim::Ipv4Address address, std::uint16_t port,
                  int timeoutMs) {
  // SOCKS4 CONNECT request: version 4, command 1, the port and IPv4 address in network order, and
  // an empty user id ended by a NUL. The reply is always 8 bytes; a version byte of 0 and a status
  // of 90 mean granted.
  constexpr char kGranted = 90;
  std::string request = {'\x04', '\x01', static_cast<char>(port >> 8),
                         static_cast<char>(port & 0xFF)};
  // The shifts of 24, 16, 8 and 0 put the address's most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) request += static_cast<char>(address >> shift);
  request += '\0';
  if (!SendAll(socket, request, timeoutMs)) return false;
  std::string reply;
  if (!ReceiveExactly(socket, 8, timeoutMs, &reply)) return false;
  return reply[0] == '\0' && reply[1] == kGranted ? true : FailWith(kErrorWinHttpCannotConnect);
}

// kInternetDefaultPort means no port was given, so the scheme's standard port is used in its
// place.
std::uint16_t TargetPort(const InternetObject& request) {
  if (request.server.port != kInternetDefaultPort) return request.server.port;
  return request.secure ? kInternetDefaultHttpsPort : kInternetDefaultHttpPort;
}

// The port is added only when it differs from the scheme's standard one, as in "h:8080".
std::string HostHeader(const Endpoint& target, bool secure) {
  const std::uint16_t standard = secure ? kInternetDefaultHttpsPort : kInternetDefaultHttpPort;
  return target.port == standard ? target.host : target.host + ":" + std::to_string(target.port);
}

std::string RequestText(const InternetObject& request, const InternetObject& session,
                        const Endpoint& target, bool viaCernProxy, const std::string& headers,
                        const std::string& body) {
  const std::string host = HostHeader(target, request.secure);
  const std::string uri = viaCernProxy ? "http://" + host + request.object : request.object;
  std::string text = request.verb + " " + uri + " HTTP/1.1\r\n";
  text += "Connection: Keep-Alive\r\n";
  if (!session.userAgent.empty()) text += "User-Agent: " + session.userAgent + "\r\n";
  text += "Host: " + host + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += headers;
  // Makes sure the caller's headers end in CRLF before the blank line. Example: "X: 1" becomes "X:
  // 1\r\n\r\n" and is followed by the body. The min guards a header string only one character
  // long.
  if (!headers.empty() && headers.compare(headers.size() - std::min<std::size_t>(2, headers.size()),
                                          std::string::npos, "\r\n") != 0) {
    text += "\r\n";
  }
  return text + "\r\n" + body;
}

// A CERN proxy's tunnel for a secure request (CONNECT host:port).
bool CernTunnel(const Socket& socket, const Endpoint& target, const Timeouts& timeouts) {
  const std::string authority = target.host + ":" + std::to_string(target.port);
  if (!SendAll(socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
               timeouts.send)) {
    return false;
  }
  std::string status;
  if (!ReceiveExactly(socket, 12, timeouts.receive, &status)) return false;
  return status.rfind("HTTP/1.", 0) == 0 && status.substr(9, 3) == "200"
             ? true
             : FailWith(kErrorWinHttpCannotConnect);
}

std::optional<sim::Ipv4Address> Resolved(const std::string& host) {
  const std::optional<sim::Ipv4Address> address = ResolveHost(host);
  if (!address) FailWith(kErrorWinHttpNameNotResolved);
  return address;
}

// Connects the request to its server, through its proxy when it has one.
// Secure requests stop once connected: the sim has no TLS.
std::optional<Socket> OpenChannel(const InternetObject& request, const InternetObject& session,
                                  const Endpoint& target, bool* viaCernProxy) {
  const std::optional<ProxyEntry> proxy =
      ProxyFor(session, request.secure ? "https" : "http", target.host);
  const bool viaSocks = proxy && proxy->scheme == "socks";
  *viaCernProxy = proxy && !viaSocks;
  std::optional<sim::Ipv4Address> targetAddress;
  if (!*viaCernProxy) {
    targetAddress = Resolved(target.host);
    if (!targetAddress) return std::nullopt;
  }
  std::optional<Socket> socket;
  if (proxy) {
    const std::optional<sim::Ipv4Address> proxyAddress = Resolved(proxy->host);
    if (!proxyAddress) return std::nullopt;
    socket = ConnectTo(*proxyAddress, proxy->port, request.timeouts.connect);
  } else {
    socket = ConnectTo(*targetAddress, target.port, request.timeouts.connect);
  }
  if (!socket) return std::nullopt;
  // targetAddress is set here, because a SOCKS proxy is never a CERN proxy.
  if (viaSocks && !SocksConnect(*socket, *targetAddress, target.port, request.timeouts.connect)) {
    return std::nullopt;
  }
  // Every secure request ends here with ERROR_WINHTTP_SECURE_FAILURE, after the connection and
  // after the tunnel when going through a CERN proxy.
  if (request.secure) {
    if (*viaCernProxy && !CernTunnel(*socket, target, request.timeouts)) return std::nullopt;
    FailWith(kErrorWinHttpSecureFailure);
    return std::nullopt;
  }
  return socket;
}

// A length of -1 means the headers are NUL-terminated.
std::string NarrowHeaders(const wchar_t* headers, std::uint32_t length) {
  if (headers == nullptr || length == 0) return {};
  const std::wstring wide = length == static_cast<std::uint32_t>(-1)
                                ? std::wstring(headers)
                                : std::wstring(headers, length);
  return sim::Utf8FromWide(wide);
}

// Whether the response opens with a status line, "HTTP/1.x NNN reason".
bool HasStatusLine(const std::string& head) {
  if (head.rfind("HTTP/", 0) != 0) return false;
  const std::size_t blank = head.find(' ');
  if (blank == std::string::npos || head.size() < blank + 4) return false;
  const std::optional<std::uint32_t> code = sim::ParseDecimal(head.substr(blank + 1, 3));
  return code && *code >= 100;
}

bool ReadResponseHead(const Socket& socket, int timeoutMs, std::string* head) {
  const Clock::time_point start = Clock::now();
  char buffer[1024];
  while (head->find("\r\n\r\n") == std::string::npos) {
    if (head->size() > kMaxHeaderBytes) return FailWith(kErrorWinHttpInvalidServerResponse);
    if (!WaitReady(socket, POLLIN, timeoutMs, start)) return false;
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return FailWith(kErrorWinHttpConnectionError);
    // A peer that closes before sending anything gives a connection error. Closing partway through
    // the head gives an invalid server response.
    if (got == 0) {
      return FailWith(head->empty() ? kErrorWinHttpConnectionError
                                    : kErrorWinHttpInvalidServerResponse);
    }
    head->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

// The fault check comes before any validation. The proxy and bypass lists are read only for the
// named-proxy access type; any other type leaves the session direct.
HInternet WinHttpOpen(const wchar_t* userAgent, std::uint32_t accessType, const wchar_t* proxyName,
                      const wchar_t* proxyBypass, std::uint32_t flags) {
  const std::string proxyList = proxyName != nullptr ? sim::Utf8FromWide(proxyName) : "";
  if (const auto fault = sim::InjectedFault("WinHttpOpen", proxyList)) return NoHandle(*fault);
  if ((flags & kWinHttpFlagAsync) != 0) return NoHandle(kErrorInvalidParameter);
  auto session = std::make_shared<InternetObject>();
  session->userAgent = userAgent != nullptr ? sim::Utf8FromWide(userAgent) : "";
  if (accessType == kWinHttpAccessTypeNamedProxy) {
    if (proxyList.empty()) return NoHandle(kErrorInvalidParameter);
    for (const std::string& item : ListItems(proxyList)) {
      const std::optional<ProxyEntry> entry = ParseProxyEntry(item);
      if (!entry) return NoHandle(kErrorInvalidParameter);
      session->proxies.push_back(*entry);
    }
    if (proxyBypass != nullptr) session->bypass = ListItems(sim::Utf8FromWide(proxyBypass));
  }
  return Add(std::move(session));
}

// The port is stored as given. TargetPort later replaces kInternetDefaultPort with the scheme's
// standard port.
HInternet WinHttpConnect(HInternet session, const wchar_t* serverName, std::uint16_t serverPort,
                         std::uint32_t reserved) {
  const std::shared_ptr<InternetObject> parent = Lookup(session, InternetObject::Kind::kSession);
  if (!parent) return nullptr;
  if (serverName == nullptr || *serverName == L'\0' || reserved != 0) {
    return NoHandle(kErrorInvalidParameter);
  }
  const std::string server = sim::Utf8FromWide(serverName);
  if (const auto fault = sim::InjectedFault("WinHttpConnect", server)) return NoHandle(*fault);
  auto connect = std::make_shared<InternetObject>();
  connect->kind = InternetObject::Kind::kConnect;
  connect->timeouts = parent->timeouts;
  connect->parent = parent;
  connect->server = {server, serverPort};
  return Add(std::move(connect));
}

// Version, referrer and accept types are ignored. An empty or null verb becomes "GET", and an
// empty or null object becomes "/".
HInternet WinHttpOpenRequest(HInternet connect, const wchar_t* verb, const wchar_t* objectName,
                             const wchar_t* /*version*/, const wchar_t* /*referrer*/,
                             const wchar_t* const* /*acceptTypes*/, std::uint32_t flags) {
  const std::shared_ptr<InternetObject> parent = Lookup(connect, InternetObject::Kind::kConnect);
  if (!parent) return nullptr;
  auto request = std::make_shared<InternetObject>();
  request->kind = InternetObject::Kind::kRequest;
  request->timeouts = parent->timeouts;
  request->parent = parent;
  request->server = parent->server;
  request->verb = verb != nullptr && *verb != L'\0' ? sim::Utf8FromWide(verb) : "GET";
  request->object =
      objectName != nullptr && *objectName != L'\0' ? sim::Utf8FromWide(objectName) : "/";
  request->secure = (flags & kWinHttpFlagSecure) != 0;
  return Add(std::move(request));
}

// Works on a handle of any kind. Values of -1 and 0 are accepted (no limit); anything below -1 is
// refused before the time-outs are changed.
bool WinHttpSetTimeouts(HInternet handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  const std::shared_ptr<InternetObject> object = Lookup(handle, std::nullopt);
  if (!object) return false;
  for (const int timeout : {resolveTimeout, connectTimeout, sendTimeout, receiveTimeout}) {
    if (timeout < -1) return FailWith(kErrorInvalidParameter);
  }
  object->timeouts = {resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
  return true;
}

bool WinHttpSendRequest(HInternet request, const wchar_t* headers, std::uint32_t headersLength,
                        void* optional, std::uint32_t optionalLength, std::uint32_t /*totalLength*/,
                        std::uintptr_t /*context*/) {
  const std::shared_ptr<InternetObject> object = Lookup(request, InternetObject::Kind::kRequest);
  if (!object) return false;
  if (object->state != InternetObject::State::kOpen) {
    return FailWith(kErrorWinHttpIncorrectHandleState);
  }
  const Endpoint target{object->server.host, TargetPort(*object)};
  // The fault key uses the port after TargetPort, so a default port appears as the scheme's
  // standard number.
  if (const auto fault = sim::InjectedFault("WinHttpSendRequest",
                                            target.host + ":" + std::to_string(target.port))) {
    return FailWith(*fault);
  }
  // A request's parent is its connection, and that connection's parent is the session. Both stay
  // alive through the shared pointers even if their handles are closed.
  const InternetObject& session = *object->parent->parent;
  bool viaCernProxy = false;
  std::optional<Socket> socket = OpenChannel(*object, session, target, &viaCernProxy);
  // On any failure the state stays kOpen and no socket is kept, so the same request may be sent
  // again.
  if (!socket) return false;
  const std::string body =
      optional != nullptr ? std::string(static_cast<const char*>(optional), optionalLength) : "";
  const std::string text = RequestText(*object, session, target, viaCernProxy,
                                       NarrowHeaders(headers, headersLength), body);
  if (!SendAll(*socket, text, object->timeouts.send)) return false;
  // The socket is stored only after the whole request has been sent. On failure the local socket
  // is destroyed, which closes it.
  object->socket = std::move(*socket);
  object->state = InternetObject::State::kSent;
  return true;
}

bool WinHttpReceiveResponse(HInternet request, void* reserved) {
  const std::shared_ptr<InternetObject> object = Lookup(request, InternetObject::Kind::kRequest);
  if (!object) return false;
  if (reserved != nullptr) return FailWith(kErrorInvalidParameter);
  if (object->state != InternetObject::State::kSent) {
    return FailWith(kErrorWinHttpIncorrectHandleState);
  }
  std::string head;
  // Only the status line and headers are read and checked; they are not kept. Body bytes read past
  // the blank line are dropped together with head.
  if (!ReadResponseHead(object->socket, object->timeouts.receive, &head)) return false;
  if (!HasStatusLine(head)) return FailWith(kErrorWinHttpInvalidServerResponse);
  object->state = InternetObject::State::kReceived;
  return true;
}

// Removes the handle from the map. The object is freed once the last shared reference, from a
// child or an in-flight Lookup, is released. Closing a session does not close its children.
bool WinHttpCloseHandle(HInternet handle) {
  std::shared_ptr<InternetObject> object;
  {
    const std::lock_guard<std::mutex> lock(ObjectsMutex());
    const auto found = Objects().find(handle);
    if (found != Objects().end()) {
      object = std::move(found->second);
      Objects().erase(found);
    }
  }
  return object ? true : FailWith(kErrorInvalidHandle);
}

namespace {

// One part of a URL as [begin, end) in it.
struct UrlPart {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

std::wstring LowerWide(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Hands one part out as WinHttpCrackUrl does: copied into the caller's
// buffer, pointed at in the URL, or left out.
bool SetPart(const std::wstring& url, UrlPart part, const wchar_t* original, wchar_t** buffer,
             std::uint32_t* length) {
  if (*length == 0) return true;
  if (*buffer == nullptr) {
    *buffer = const_cast<wchar_t*>(original) + part.begin;
    *length = static_cast<std::uint32_t>(part.size());
    return true;
  }
  if (*length < part.size() + 1) {
    *length = static_cast<std::uint32_t>(part.size() + 1);
    return FailWith(kErrorInsufficientBuffer);
  }
  url.copy(*buffer, part.size(), part.begin);
  (*buffer)[part.size()] = L'\0';
  *length = static_cast<std::uint32_t>(part.size());
  return true;
}

struct CrackedUrl {
  int scheme = 0;
  std::uint16_t port = 0;
  UrlPart schemeName;
  UrlPart user;
  UrlPart password;
  UrlPart host;
  UrlPart path;
  UrlPart extra;
};

// At most five digits and no more than 65535. Unlike ParsePort, 0 is accepted.
std::optional<std::uint16_t> UrlPort(const std::wstring& digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The parts of the URL, or the error WinHttpCrackUrl fails with.
std::optional<CrackedUrl> Crack(const std::wstring& url, std::uint32_t* error) {
  CrackedUrl cracked;
  const std::size_t separator = url.find(L"://");
  const std::wstring scheme = LowerWide(url.substr(0, separator));
  if (separator == std::wstring::npos || (scheme != L"http" && scheme != L"https")) {
    *error = kErrorWinHttpUnrecognizedScheme;
    return std::nullopt;
  }
  const bool secure = scheme == L"https";
  cracked.scheme = secure ? kInternetSchemeHttps : kInternetSchemeHttp;
  cracked.port = secure ? kInternetDefaultHttpsPort : kInternetDefaultHttpPort;
  cracked.schemeName = {0, separator};
  const std::size_t authority = separator + 3;
  std::size_t authorityEnd = url.find_first_of(L"/?#", authority);
  if (authorityEnd == std::wstring::npos) authorityEnd = url.size();
  std::size_t hostBegin = authority;
  // Takes the last '@' in the authority. A '@' before the authority is ignored. The first ':'
  // before it ends the user name; without one the password is empty.
  if (const std::size_t at = url.rfind(L'@', authorityEnd);
      at != std::wstring::npos && at >= authority) {
    const std::size_t colon = url.find(L':', authority);
    const std::size_t userEnd = colon != std::wstring::npos && colon < at ? colon : at;
    cracked.user = {authority, userEnd};
    cracked.password = {userEnd == at ? at : userEnd + 1, at};
    hostBegin = at + 1;
  }
  std::size_t hostEnd = authorityEnd;
  // A bracketed host keeps its brackets, and a port may follow only after ']'. Any other character
  // there makes the URL invalid.
  if (hostBegin < authorityEnd && url[hostBegin] == L'[') {
    const std::size_t close = url.find(L']', hostBegin);
    if (close == std::wstring::npos || close > authorityEnd) {
      *error = kErrorWinHttpInvalidUrl;
      return std::nullopt;
    }
    hostEnd = close + 1;
  } else if (const std::size_t colon = url.find(L':', hostBegin);
             colon != std::wstring::npos && colon < authorityEnd) {
    hostEnd = colon;
  }
  if (hostEnd < authorityEnd) {
    if (url[hostEnd] != L':') {
      *error = kErrorWinHttpInvalidUrl;
      return std::nullopt;
    }
    const std::optional<std::uint16_t> port =
        UrlPort(url.substr(hostEnd + 1, authorityEnd - hostEnd - 1));
    if (!port) {
      *error = kErrorWinHttpInvalidUrl;
      return std::nullopt;
    }
    cracked.port = *port;
  }
  cracked.host = {hostBegin, hostEnd};
  if (cracked.host.size() == 0) {
    *error = kErrorWinHttpInvalidUrl;
    return std::nullopt;
  }
  std::size_t extraBegin = url.find_first_of(L"?#", authorityEnd);
  if (extraBegin == std::wstring::npos) extraBegin = url.size();
  cracked.path = {authorityEnd, extraBegin};
  cracked.extra = {extraBegin, url.size()};
  return cracked;
}

}  // namespace

bool WinHttpCrackUrl(const wchar_t* url, std::uint32_t urlLength, std::uint32_t flags,
                     UrlComponents* components) {
  if (url == nullptr || components == nullptr || flags != 0 ||
      components->dwStructSize != sizeof(UrlComponents)) {
    return FailWith(kErrorInvalidParameter);
  }
  const std::wstring text = urlLength == 0 ? std::wstring(url) : std::wstring(url, urlLength);
  std::uint32_t error = 0;
  const std::optional<CrackedUrl> cracked = Crack(text, &error);
  if (!cracked) return FailWith(error);
  UrlPart path = cracked->path;
  // When extra info is not requested, its length is 0 and it is folded into the path, so the path
  // runs to the end of the URL.
  if (components->dwExtraInfoLength == 0) path.end = cracked->extra.end;
  components->nScheme = cracked->scheme;
  components->nPort = cracked->port;
  // The parts are set in order, and the first failure stops the chain; later parts keep their old
  // values. nScheme and nPort are set even then.
  return SetPart(text, cracked->schemeName, url, &components->lpszScheme,
                 &components->dwSchemeLength) &&
         SetPart(text, cracked->host, url, &components->lpszHostName,
                 &components->dwHostNameLength) &&
         SetPart(text, cracked->user, url, &components->lpszUserName,
                 &components->dwUserNameLength) &&
         SetPart(text, cracked->password, url, &components->lpszPassword,
                 &components->dwPasswordLength) &&
         SetPart(text, path, url, &components->lpszUrlPath, &components->dwUrlPathLength) &&
         SetPart(text, cracked->extra, url, &components->lpszExtraInfo,
                 &components->dwExtraInfoLength);
}

}  // namespace platform
