/*
 * Implements the wire helpers. Reads and writes loop over partial transfers until the exact count
 * has moved, and a zero-byte transfer counts as failure. Numbers are built byte by byte as
 * little-endian, so host byte order does not matter. ReadFrame takes a length through ReadNumber
 * and then the body through ReadExact, and WriteFrame mirrors it. ParseStatusReply fills a fresh
 * StatusPayload token by token and copies it out at the end.
 */
#include "service/ipc/pipe_protocol.h"

#include <cstdint>
#include <optional>

#include "platform/pipe.h"

namespace norvane::ipc {

namespace {

std::uint32_t Clip(std::size_t size) {
  return static_cast<std::uint32_t>(size);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// std::stoll's reading of a decimal number without its exceptions: an
// optional sign, then digits; nothing when there are none or the number is
// out of range.
std::optional<std::int64_t> LeadingNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // Read as negative so that the lowest value fits.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // The check comes before the step, so value * 10 - digit cannot go below INT64_MIN. The digits
    // 9223372036854775808 reach exactly INT64_MIN, while ...809 fails here.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

void ApplyToken(std::string_view token, StatusPayload* status) {
  const std::size_t equals = token.find('=');
  // Only the first '=' splits, so "up=1=2" gives the value "1=2", which reads as 1.
  if (equals == std::string_view::npos) return;
  const std::string_view key = token.substr(0, equals);
  const std::string_view value = token.substr(equals + 1);
  if (key == "running") {
    status->running = value == "1";
  } else if (key == "tunnel") {
    status->tunnel = value == "1";
  } else if (key == "up" || key == "down") {
    // An unreadable number keeps the previous value: the default 0, or what an earlier token set.
    if (const std::optional<std::int64_t> number = LeadingNumber(value)) {
      (key == "up" ? status->up : status->down) = *number;
    }
  }
}

}  // namespace

std::string_view CommandWord(std::uint32_t code) {
  switch (static_cast<Command>(code)) {
    case Command::Ping:
      return "ping";
    case Command::Start:
      return "start";
    case Command::Stop:
      return "stop";
    case Command::Status:
      return "status";
  }
  return "unknown";
}

bool ReadExact(platform::Handle pipe, void* buffer, std::uint32_t count) {
  auto* next = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    std::uint32_t read = 0;
    // A zero-byte read means nothing more will come; without this check the loop would repeat
    // without progress.
    if (!platform::ReadFile(pipe, next + done, count - done, &read) || read == 0) return false;
    done += read;
  }
  return true;
}

bool ReadNumber(platform::Handle pipe, std::uint32_t* value) {
  unsigned char bytes[4];
  // Byte 0 is the least significant, so 01 00 00 00 reads as 1 and 00 01 00 00 reads as 256.
  if (!ReadExact(pipe, bytes, sizeof bytes)) return false;
  *value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

bool ReadFrame(platform::Handle pipe, std::string* payload) {
  std::uint32_t length = 0;
  if (!ReadNumber(pipe, &length)) return false;
  // A zero length has no body on the wire, which matches WriteFrame sending only the length for an
  // empty body.
  if (length == 0) {
    payload->clear();
    return true;
  }
  // The length is checked before allocating, so a peer's length cannot make the reader reserve up
  // to 4 GiB.
  if (length > kMaxFrameBytes) return false;
  std::string body(length, '\0');
  if (!ReadExact(pipe, body.data(), length)) return false;
  *payload = std::move(body);
  return true;
}

bool WriteExact(platform::Handle pipe, const void* data, std::uint32_t count) {
  const auto* next = static_cast<const char*>(data);
  std::uint32_t done = 0;
  while (done < count) {
    std::uint32_t written = 0;
    // A pipe that takes nothing would be asked again for ever.
    if (!platform::WriteFile(pipe, next + done, count - done, &written) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

bool WriteNumber(platform::Handle pipe, std::uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return WriteExact(pipe, bytes, sizeof bytes);
}

bool WriteFrame(platform::Handle pipe, std::string_view body) {
  if (!WriteNumber(pipe, Clip(body.size()))) return false;
  return body.empty() || WriteExact(pipe, body.data(), Clip(body.size()));
}

StartRequest ParseStartPayload(std::string_view payload) {
  StartRequest request;
  request.proxyOnly = !payload.empty() && payload[0] == '1';
  if (payload.size() > 2) request.config = std::string(payload.substr(2));
  return request;
}

std::string FormatStartPayload(bool proxyOnly, std::string_view config) {
  // This is the inverse of ParseStartPayload: "1\n" followed by the config parses back to
  // proxyOnly with the same config.
  std::string payload = proxyOnly ? "1\n" : "0\n";
  payload += config;
  return payload;
}

std::string FormatStatusReply(const StatusPayload& status) {
  // For example, running and tunnel set, up 10 and down -1 give "OK running=1 tunnel=1 up=10
  // down=-1", which ParseStatusReply reads back to an equal struct.
  return std::string("OK running=") + (status.running ? "1" : "0") +
         " tunnel=" + (status.tunnel ? "1" : "0") + " up=" + std::to_string(status.up) +
         " down=" + std::to_string(status.down);
}

bool ParseStatusReply(std::string_view reply, StatusPayload* status) {
  if (!reply.starts_with(kReplyOk)) return false;
  StatusPayload parsed;
  // Only the two letters are skipped, so "OKrunning=1" also yields the token running=1.
  std::string_view rest = reply.substr(2);
  while (!rest.empty()) {
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    if (end > 0) ApplyToken(rest.substr(0, end), &parsed);
    rest.remove_prefix(end);
  }
  *status = parsed;
  return true;
}

}  // namespace norvane::ipc
