// Proxy-only mode's configuration as xray receives it: the user's text with
// its busy listening ports moved and the statistics, policy and API members
// it lacks inserted; and the values read back out of a configuration (the
// API address, the SOCKS port). Every edit is textual; nothing is parsed
// into a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/tunnel_values.h"
#include "facade/local_ports.h"

namespace norvane {

// A quick test of brace and bracket balance outside strings, not a parser:
// a backslash escapes the next byte inside strings and outside them alike.
bool IsBalancedJson(const std::string& text);

struct PreparedConfig {
  std::string text;
  // Whether the text differs from what was given.
  bool changed = false;
  // A "port" or a 127.0.0.1 address with a port whose number does not fit a
  // signed 32-bit integer: nothing was changed then.
  bool portOutOfRange = false;
  // "127.0.0.1:<port>" of the API member inserted, when one was.
  std::optional<std::string> insertedApiServer;
};

// Moves each listening port that is busy on 127.0.0.1 (an inbound's own
// "port", the "listen" address of the top-level "api" object) to a free one
// and inserts "stats", "policy" and "api" where the text has none. Every
// listening port the result names, and the API port, is held in `lease`.
// Outbound server ports are left as written.
PreparedConfig PrepareConfigText(const std::string& config, PortLease* lease);

enum class PrepareOutcome {
  kPrepared,
  // The file is missing, cannot be read, or cannot be rewritten.
  kFileFailed,
  kPortOutOfRange,
};

struct PreparedFile {
  PrepareOutcome outcome = PrepareOutcome::kFileFailed;
  // Set when the API member was inserted and the file rewritten with it.
  std::optional<std::string> insertedApiServer;
};

// The same on a file, rewritten in binary mode when the text changed (read
// as text, so that a rewritten file has bare line feeds).
PreparedFile PrepareConfigFile(const std::wstring& path, PortLease* lease);

// The address the top-level api object names: its "listen" value as
// written, else built from its "address" and "port", else (the older form)
// the listening address of the dokodemo-door inbound that carries the API's
// tag; none when it names none or the file cannot be read.
std::optional<std::string> DetectApiAddress(const std::wstring& path);
std::optional<std::string> DetectApiAddressInText(const std::string& text);

// The tag of the top-level api object; "api" when it names none.
std::string DetectApiTag(const std::string& text);

// The first "port" with a bare number after a "tag" of "in_proxy", else
// after a "protocol" of "socks", else after "inbounds"; 10807 when none
// matches. The number is taken as its low 16 bits; none when it does not fit
// a signed 32-bit integer.
std::optional<std::uint16_t> DetectSocksPort(const std::string& config);

// The port of an inbound of protocol "socks" for the system proxy: the one
// given when such an inbound listens there, else the first such inbound
// tagged "in_proxy", else the first; none without one.
std::optional<std::uint16_t> SocksInboundPort(const std::string& config,
                                              std::optional<std::uint16_t> preferred);

// Whole file as text (CR LF read as LF); none when it cannot be read or
// is larger than any configuration.
std::optional<std::string> ReadTextFile(const std::wstring& path);

}  // namespace norvane
