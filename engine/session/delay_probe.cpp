/*
 * Measures a probe's delay through a local SOCKS proxy using WinHTTP. MeasureDelayViaSocks rejects
 * port 0 and passes the fixed phase timeout to DelayThroughSocks. DelayThroughSocks opens a
 * session whose named proxy is that port, and only then asks its callback for the parsed target.
 * It times SendHead with the steady clock. The connect and request handles that SendHead stores
 * live in one ProbeHandles, which is released when DelayThroughSocks returns.
 */
#include "engine/session/delay_probe.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include "platform/winhttp.h"

namespace norvane {

namespace {

// Given to WinHttpSetTimeouts for each of its four phases: resolve, connect, send and receive.
constexpr int kPhaseTimeoutMs = 5000;

// The six characters std::isspace accepts in the C locale, which std::stoi skips before the
// number.
bool IsStoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number std::stoi reads at the start of the text, when it is a port.
std::optional<std::uint16_t> LeadingPort(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsStoiSpace(text[at])) ++at;
  bool negative = false;
  // The sign is consumed here because std::from_chars rejects a leading '+'. A '-' still fails
  // below, so "-0" gives none while " +8080x" gives 8080.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long value = 0;
  // from_chars stops at the first non-digit, so trailing text is ignored. A value too large for
  // long gives an error code and so none.
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + at || negative || value < 1 || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::wstring Widened(const std::string& text) {
  std::wstring wide;
  // Each byte becomes one wchar_t of the same value, so a byte above 0x7F is read as Latin-1 would
  // read it.
  for (const char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

// The probe's WinHTTP handles, closed after the end time is taken: the
// request first, the session last.
struct ProbeHandles {
  platform::UniqueInternetHandle session;
  platform::UniqueInternetHandle connect;
  platform::UniqueInternetHandle request;
};

bool SendHead(const ProbeTarget& target, int phaseTimeoutMs, ProbeHandles& handles) {
  handles.connect.Reset(platform::WinHttpConnect(handles.session.Get(),
                                                 Widened(target.host).c_str(), target.port, 0));
  if (!handles.connect.Holds()) return false;
  handles.request.Reset(platform::WinHttpOpenRequest(
      handles.connect.Get(), L"HEAD", Widened(target.path).c_str(), nullptr, nullptr, nullptr,
      target.secure ? platform::kWinHttpFlagSecure : 0));
  const platform::HInternet request = handles.request.Get();
  if (!handles.request.Holds()) return false;
  platform::WinHttpSetTimeouts(request, phaseTimeoutMs, phaseTimeoutMs, phaseTimeoutMs,
                               phaseTimeoutMs);
  // Short-circuit: the response is awaited only after a successful send. Any received status
  // counts as an answer.
  return platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
         platform::WinHttpReceiveResponse(request, nullptr);
}

}  // namespace

std::optional<ProbeTarget> ParseProbeUrl(const std::string& url) {
  ProbeTarget target;
  std::string rest = url;
  // A prefix test that is case-sensitive. Text without either scheme keeps the struct's https and
  // port 443 defaults.
  if (rest.rfind("https://", 0) == 0) {
    rest = rest.substr(8);
  } else if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
    target.secure = false;
    target.port = 80;
  }
  std::string host = rest;
  if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
    host = rest.substr(0, slash);
    target.path = rest.substr(slash);
  }
  if (host.empty()) return std::nullopt;
  if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    const std::optional<std::uint16_t> port = LeadingPort(std::string_view(host).substr(colon + 1));
    if (!port) return std::nullopt;
    target.port = *port;
    host.resize(colon);
  }
  target.host = host;
  return target;
}

int DelayThroughSocks(std::uint16_t socksPort,
                      const std::function<std::optional<ProbeTarget>()>& split,
                      int phaseTimeoutMs) {
  ProbeHandles handles;
  const std::wstring proxy = L"socks=127.0.0.1:" + std::to_wstring(socksPort);
  handles.session.Reset(platform::WinHttpOpen(
      L"Norvane/1.0", platform::kWinHttpAccessTypeNamedProxy, proxy.c_str(), nullptr, 0));
  if (!handles.session.Holds()) return -1;
  // The target is parsed only after the session opened. A session failure returns -1 without
  // calling split.
  const std::optional<ProbeTarget> target = split();
  if (!target) return -1;
  // Only SendHead is timed, so opening the session is not counted. The timed part covers connect,
  // request setup, send and the wait for the response.
  const auto start = std::chrono::steady_clock::now();
  const bool answered = SendHead(*target, phaseTimeoutMs, handles);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!answered) return -1;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A reply under 1 ms is reported as 1, so -1 stays the only failure value.
  return milliseconds == 0 ? 1 : static_cast<int>(milliseconds);
}

int MeasureDelayViaSocks(std::uint16_t socksPort, const std::string& url) {
  // Returns before any WinHTTP call.
  if (socksPort == 0) return -1;
  return DelayThroughSocks(
      socksPort, [&url] { return ParseProbeUrl(url); }, kPhaseTimeoutMs);
}

}  // namespace norvane
