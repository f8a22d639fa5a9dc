// What crosses the pipe between the tunnel service and the plugin's service
// client: the pipe's name, the frames, the command codes, the start payload
// and the replies. Both deliverables compile this.
//
// A request is the command code (4 bytes) and one frame, the payload; a
// reply is one frame, the reply text. A frame is a 32-bit little-endian
// length and that many bytes. One request per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/named_pipe.h"

namespace norvane::ipc {

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\NorvaneTunnel";

// The largest frame body a reader takes; a writer does not check it.
inline constexpr std::uint32_t kMaxFrameBytes = 16777216;

// What a client asks for when it opens the pipe: read and write, without
// GENERIC_WRITE, whose FILE_CREATE_PIPE_INSTANCE the service's descriptor
// does not grant to users.
inline constexpr std::uint32_t kClientPipeAccess =
    platform::kGenericRead | platform::kFileWriteData | platform::kFileWriteAttributes;
// And how: the server may identify the client but not act as it, so that a
// program that serves the name in the service's place gains nothing of the
// client's rights.
inline constexpr std::uint32_t kClientPipeFlags =
    platform::kSecuritySqosPresent | platform::kSecurityIdentification;

enum class Command : std::uint32_t {
  Ping = 1,
  Start = 2,
  Stop = 3,
  Status = 4,
};

// "ping", "start", "stop", "status"; "unknown" for any other code.
std::string_view CommandWord(std::uint32_t code);

// The parsed status reply.
struct StatusPayload {
  bool running = false;
  bool tunnel = false;
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const StatusPayload&) const = default;
};

inline constexpr char kReplyOk[] = "OK";
inline constexpr char kReplyError[] = "ERR:";
inline constexpr char kReplyMissingConfig[] = "ERR:Missing VPN config.";
inline constexpr char kReplyUnknownCommand[] = "ERR:Unknown command.";
inline constexpr char kCouldNotStart[] = "Could not start VPN.";

// Reads exactly count bytes; false on a failed read or the end of data.
bool ReadExact(platform::Handle pipe, void* buffer, std::uint32_t count);
// Reads one frame into *payload, which keeps its content when the frame
// fails (a failed read, the end of data, a length above kMaxFrameBytes, of
// which no body byte is read).
bool ReadFrame(platform::Handle pipe, std::string* payload);
// Writes exactly count bytes; false on a failed write.
bool WriteExact(platform::Handle pipe, const void* data, std::uint32_t count);

// A 32-bit little-endian number, as every integer on the wire.
bool ReadNumber(platform::Handle pipe, std::uint32_t* value);
bool WriteNumber(platform::Handle pipe, std::uint32_t value);
// The length, then the body when it is not empty.
bool WriteFrame(platform::Handle pipe, std::string_view body);

// The start payload: '1' or '0' for proxy-only or VPN mode, a line feed,
// then the configuration.
struct StartRequest {
  bool proxyOnly = false;
  std::string config;
};
// How the service reads it: proxy-only exactly when byte 0 is '1', byte 1
// not looked at, the configuration from byte 2 on (empty for a payload of
// two bytes or less). The payload must not be empty.
StartRequest ParseStartPayload(std::string_view payload);
std::string FormatStartPayload(bool proxyOnly, std::string_view config);

// "OK running=R tunnel=T up=U down=D".
std::string FormatStatusReply(const StatusPayload& status);
// A reply that begins with "OK", read as key=value tokens separated by
// whitespace in any order, a later one winning: running and tunnel are set
// by exactly "1"; up and down are signed decimal numbers (what follows the
// digits is ignored; a token without a number, or out of range, leaves the
// counter as it was); other tokens are skipped. False for a reply that does
// not begin with "OK".
bool ParseStatusReply(std::string_view reply, StatusPayload* status);

}  // namespace norvane::ipc
