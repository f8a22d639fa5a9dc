#include "facade/proxy_config.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "engine/config/json_text.h"
#include "engine/config/text_scan.h"
#include "engine/dns/state_file.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"

namespace norvane {

namespace {

using text_scan::KeyPattern;
using text_scan::ValueForm;

// Far beyond any configuration the engine is given (a pipe frame holds at
// most 16 MiB), with room for what the preparation inserts.
constexpr std::size_t kMaxConfigFileBytes = 32 * 1024 * 1024;

// Both blocks start with a newline and end with a comma because they are inserted right after the
// root '{', ahead of whatever member was first there.
constexpr std::string_view kStatsBlock = "\n  \"stats\": {},";
constexpr std::string_view kPolicyBlock =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";

// Built once on first use; EveryPortFits and DetectSocksPort search the whole text with it, so any
// quoted "port" key followed by digits counts, outbound server ports included.
const KeyPattern& PortPattern() {
  static const KeyPattern pattern("\"port\"", ValueForm::kDigits);
  return pattern;
}

const KeyPattern& LoopbackPortPattern() {
  static const KeyPattern pattern("127.0.0.1", ValueForm::kDigits);
  return pattern;
}

// Carries no comma of its own; InsertApiMember puts one before it after the log object, or after
// it when it becomes the first member of the root.
std::string ApiMember(std::uint16_t port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" +
         std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

// Whether every number the patterns match fits a signed 32-bit integer, as
// the conversion of each match needs it to.
bool EveryPortFits(std::string_view text, const KeyPattern& pattern) {
  // Each search resumes at found.end, just past the previous match, so each number is checked
  // once; a single misfit makes PrepareConfigText leave the whole text alone.
  text_scan::KeySearch search(pattern, text);
  for (text_scan::Found found = search.First(0); found; found = search.First(found.end)) {
    if (!text_scan::WholeNumber<std::int32_t>(found.group)) return false;
  }
  return true;
}

// One member of an object: the key's text between its quotes, and where its
// value stands.
struct Member {
  // A view into the text without the quotes, escapes left as written.
  std::string_view key;
  // The value spans [valueBegin, valueEnd), quotes included for a string.
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;
};

// The members of the object whose '{' is at `open`, as far as the text is
// well formed.
std::vector<Member> Members(std::string_view text, std::size_t open) {
  std::vector<Member> members;
  // Stops at the first piece that does not read as key, colon, value, so a malformed object yields
  // the members before it and an empty object yields none.
  std::size_t at = json_text::SkipBlanksAndComments(text, open + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t keyEnd = json_text::StringEnd(text, at);
    if (keyEnd == json_text::npos) break;
    std::size_t colon = json_text::SkipBlanksAndComments(text, keyEnd);
    if (colon >= text.size() || text[colon] != ':') break;
    const std::size_t valueBegin = json_text::SkipBlanksAndComments(text, colon + 1);
    const std::size_t valueEnd = json_text::ValueEnd(text, valueBegin);
    if (valueEnd == json_text::npos) break;
    // keyEnd is just past the closing quote, hence the minus 2: for "ab" with its quote at 10,
    // keyEnd is 14 and the key is the 2 bytes from 11.
    members.push_back({text.substr(at + 1, keyEnd - at - 2), valueBegin, valueEnd});
    at = json_text::SkipBlanksAndComments(text, valueEnd);
    // A missing comma ends the walk, which is also how the last member before '}' ends it.
    if (at >= text.size() || text[at] != ',') break;
    at = json_text::SkipBlanksAndComments(text, at + 1);
  }
  return members;
}

// Walks the whole object on each call; with duplicate keys the first one wins.
std::optional<Member> FindMember(std::string_view text, std::size_t open, std::string_view key) {
  for (const Member& member : Members(text, open)) {
    if (member.key == key) return member;
  }
  return std::nullopt;
}

// The objects of the array whose '[' is at `open`: where each '{' stands.
std::vector<std::size_t> ArrayObjects(std::string_view text, std::size_t open) {
  std::vector<std::size_t> objects;
  std::size_t at = json_text::SkipBlanksAndComments(text, open + 1);
  // Elements that are not objects are stepped over but not listed; an element whose end cannot be
  // found stops the walk.
  while (at < text.size() && text[at] != ']') {
    const std::size_t end = json_text::ValueEnd(text, at);
    if (end == json_text::npos) break;
    if (text[at] == '{') objects.push_back(at);
    at = json_text::SkipBlanksAndComments(text, end);
    if (at >= text.size() || text[at] != ',') break;
    at = json_text::SkipBlanksAndComments(text, at + 1);
  }
  return objects;
}

// The text between the quotes of a member whose value is a string.
std::optional<std::string_view> StringValue(std::string_view text, const Member& member) {
  // Refuses a value that is not a string, and a lone quote.
  if (text[member.valueBegin] != '"' || member.valueEnd - member.valueBegin < 2) {
    return std::nullopt;
  }
  return text.substr(member.valueBegin + 1, member.valueEnd - member.valueBegin - 2);
}

// The objects of the top-level "inbounds" array.
std::vector<std::size_t> Inbounds(std::string_view text) {
  // The first '{' in the text is taken as the root object; an "inbounds" whose value is not an
  // array gives no objects.
  const std::size_t root = text.find('{');
  if (root == std::string_view::npos) return {};
  const std::optional<Member> inbounds = FindMember(text, root, "inbounds");
  if (!inbounds || text[inbounds->valueBegin] != '[') return {};
  return ArrayObjects(text, inbounds->valueBegin);
}

// Where the digits of a listening port stand.
struct PortDigits {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Only digits at the very start of the value count: a port written as a string gives none, and
// 1080.5 gives the four digits of 1080.
std::optional<PortDigits> LeadingDigits(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t digitsEnd = begin;
  while (digitsEnd < end && text_scan::IsDigit(text[digitsEnd])) ++digitsEnd;
  if (digitsEnd == begin) return std::nullopt;
  return PortDigits{begin, digitsEnd};
}

// The listening ports the configuration names: each inbound's own "port"
// given as a bare number, and the port of a "listen" address on 127.0.0.1
// in the top-level api object.
std::vector<PortDigits> ListeningPorts(std::string_view text) {
  std::vector<PortDigits> ports;
  const std::size_t root = text.find('{');
  if (root == std::string_view::npos) return ports;
  // A port given as a string is not taken as a listening port here and stays as written.
  for (const std::size_t inbound : Inbounds(text)) {
    const std::optional<Member> port = FindMember(text, inbound, "port");
    if (!port) continue;
    if (const auto digits = LeadingDigits(text, port->valueBegin, port->valueEnd)) {
      ports.push_back(*digits);
    }
  }
  // Only the top-level api object's "listen" is read; an API served by a dokodemo-door inbound is
  // already covered by the inbound loop above.
  if (const std::optional<Member> api = FindMember(text, root, "api");
      api && text[api->valueBegin] == '{') {
    const std::optional<Member> listen = FindMember(text, api->valueBegin, "listen");
    if (listen && text[listen->valueBegin] == '"') {
      const std::string_view value =
          text.substr(listen->valueBegin, listen->valueEnd - listen->valueBegin);
      if (const text_scan::Found found = text_scan::Search(LoopbackPortPattern(), value)) {
        // found.group views into value, which views into text, so the pointer difference plus
        // valueBegin is the digits' offset in the whole text.
        const std::size_t begin =
            listen->valueBegin + static_cast<std::size_t>(found.group.data() - value.data());
        ports.push_back({begin, begin + found.group.size()});
      }
    }
  }
  return ports;
}

// Holds each listening port that is free, moves each busy one to a port the
// system picks; true when one moved.
bool MoveBusyListeningPorts(std::string* text, PortLease* lease) {
  std::vector<PortDigits> ports = ListeningPorts(*text);
  // Sorted by offset so that the replacements below, done from last to first, keep earlier offsets
  // valid: replacing the four digits at 50 with a five-digit port shifts everything from 54 on by
  // one and nothing before it.
  std::sort(ports.begin(), ports.end(),
            [](const PortDigits& a, const PortDigits& b) { return a.begin < b.begin; });
  struct Move {
    PortDigits digits;
    std::uint16_t port;
  };
  std::vector<Move> moves;
  for (const PortDigits& digits : ports) {
    const std::int32_t value = *text_scan::WholeNumber<std::int32_t>(
        std::string_view(*text).substr(digits.begin, digits.end - digits.begin));
    // 0 and numbers above 65535 are left as written and not held.
    if (value < 1 || value > 0xFFFF) continue;
    // A free port is held as it stands so that no other preparation of the process takes it; per
    // PortLease, a port held by any lease counts as busy, so one port named twice here is moved
    // the second time.
    if (lease->TakeIfFree(static_cast<std::uint16_t>(value))) continue;
    // When no free port is found the busy one stays as written.
    if (const std::uint16_t port = lease->TakeFree(); port != 0) moves.push_back({digits, port});
  }
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    text->replace(move->digits.begin, move->digits.end - move->digits.begin,
                  std::to_string(move->port));
  }
  return !moves.empty();
}

// Whether `"<key>"\s*:\s*` followed by `next` (when given) matches at `at`;
// *end is then just past the match.
bool KeyFollowedAt(std::string_view text, std::size_t at, std::size_t keySize,
                   std::optional<char> next, std::size_t* end) {
  // at is where the quoted key starts, so at + keySize is just past its closing quote.
  std::size_t pos = text_scan::SkipRegexSpaces(text, at + keySize);
  if (pos >= text.size() || text[pos] != ':') return false;
  pos = text_scan::SkipRegexSpaces(text, pos + 1);
  if (next) {
    if (pos >= text.size() || text[pos] != *next) return false;
    ++pos;
  }
  *end = pos;
  return true;
}

// The end of the first match of `"<key>"\s*:\s*` (then `next`, when given).
std::optional<std::size_t> FindKey(std::string_view text, const text_scan::Literal& key,
                                   std::optional<char> next) {
  // Each occurrence is tried in turn, so a "log" used as a value, followed by a comma instead of a
  // colon, is passed over.
  for (std::size_t at = key.Find(text); at != text_scan::npos; at = key.Find(text, at + 1)) {
    std::size_t end = 0;
    if (KeyFollowedAt(text, at, key.size(), next, &end)) return end;
  }
  return std::nullopt;
}

// Just past the '}' that closes the log object whose body starts at `from`,
// and the blanks after it; none when the text ends first.
std::optional<std::size_t> AfterLogObject(std::string_view text, std::size_t from) {
  // Starts at depth 1 because `from` is just past the opening brace; quotes and backslash escapes
  // are tracked so braces inside strings do not count.
  int depth = 1;
  bool inString = false;
  bool escaped = false;
  for (std::size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && c == '{') {
      ++depth;
    } else if (!inString && c == '}' && --depth == 0) {
      // The insertion point is after the '}' and any blanks: with `"log": {}, "inbounds"` the api
      // member goes between '}' and ',', giving `"log": {}, "api": {...}, "inbounds"`.
      return json_text::SkipBlanks(text, at + 1);
    }
  }
  return std::nullopt;
}

// Inserts the API member after the log object, else as the first member;
// false when the text has no '{' at all.
bool InsertApiMember(std::string* text, std::uint16_t port) {
  // Finds the first "log" key followed by an object at any depth, not only at the top level.
  static const text_scan::Literal log("\"log\"");
  if (const std::optional<std::size_t> body = FindKey(*text, log, '{')) {
    if (const std::optional<std::size_t> after = AfterLogObject(*text, *body)) {
      text->insert(*after, "," + ApiMember(port));
      return true;
    }
  }
  // Reached when there is no log object or it never closes: the member goes first in the first
  // object of the text, followed by a comma.
  const std::size_t open = text->find('{');
  if (open == std::string::npos) return false;
  text->insert(open + 1, ApiMember(port) + ",");
  return true;
}

// Each block goes right after the first '{', so policy, inserted second, ends up ahead of stats;
// "stats" or "policy" anywhere, even inside a string, counts as present.
void InsertStatsAndPolicy(std::string* text) {
  const std::size_t open = text->find('{');
  if (open == std::string::npos) return;
  if (text->find("\"stats\"") == std::string::npos) text->insert(open + 1, kStatsBlock);
  if (text->find("\"policy\"") == std::string::npos) text->insert(open + 1, kPolicyBlock);
}

std::uint16_t ApiPort(PortLease* lease) {
  // Tries the default API port first; when neither it nor any other port can be held, the default
  // is still returned, unheld, so the api member always gets a port.
  if (lease->TakeIfFree(kDefaultApiPort)) return kDefaultApiPort;
  const std::uint16_t port = lease->TakeFree();
  return port != 0 ? port : kDefaultApiPort;
}

bool WriteWhole(const std::wstring& path, const std::string& text) {
  const std::unique_ptr<std::ostream> file = platform::OpenBinaryWriteStream(path);
  if (!*file) return false;
  file->write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the stream is tested so that a write error the flush reports shows in its
  // state.
  file->flush();
  return static_cast<bool>(*file);
}

// The older API form: a dokodemo-door inbound tagged as the API, whose own
// address the core serves the API on (127.0.0.1 when it listens on every
// address).
std::optional<std::string> ApiInboundAddress(std::string_view text, std::string_view tag) {
  // Decides on the first inbound with the tag and the dokodemo-door protocol; if its port is not a
  // bare number the result is none, and later inbounds are not tried.
  for (const std::size_t inbound : Inbounds(text)) {
    const std::optional<Member> tagMember = FindMember(text, inbound, "tag");
    const std::optional<Member> protocol = FindMember(text, inbound, "protocol");
    const std::optional<Member> port = FindMember(text, inbound, "port");
    if (!tagMember || !protocol || !port || StringValue(text, *tagMember) != tag ||
        StringValue(text, *protocol) != "dokodemo-door") {
      continue;
    }
    const std::optional<PortDigits> digits = LeadingDigits(text, port->valueBegin, port->valueEnd);
    if (!digits) return std::nullopt;
    std::string host = "127.0.0.1";
    if (const std::optional<Member> listen = FindMember(text, inbound, "listen")) {
      const std::optional<std::string_view> address = StringValue(text, *listen);
      if (address && !address->empty() && *address != "0.0.0.0" && *address != "::") {
        host = std::string(*address);
      }
    }
    return host + ":" + std::string(text.substr(digits->begin, digits->end - digits->begin));
  }
  return std::nullopt;
}

std::optional<std::string> ApiObjectAddress(const std::string& text) {
  static const text_scan::Literal api("\"api\"", true);
  const std::optional<std::size_t> body = FindKey(text, api, '{');
  if (!body) return std::nullopt;
  // Reads only up to the first '}' after the api key's brace, so members after a nested object are
  // not seen.
  const std::size_t close = text.find('}', *body);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view object = std::string_view(text).substr(*body, close - *body);
  static const KeyPattern listen("\"listen\"", ValueForm::kQuotedText);
  static const KeyPattern address("\"address\"", ValueForm::kQuotedText);
  // A listen value is returned exactly as written.
  if (const text_scan::Found found = text_scan::Search(listen, object)) {
    return std::string(found.group);
  }
  const std::string host(text_scan::Search(address, object).group);
  const std::string port(text_scan::Search(PortPattern(), object).group);
  // A host or port is treated as absent when empty; a port alone is served on 127.0.0.1.
  if (host.empty()) {
    if (port.empty()) return std::nullopt;
    return "127.0.0.1:" + port;
  }
  if (port.empty() || host.find(':') != std::string::npos) return host;
  return host + ":" + port;
}

}  // namespace

bool IsBalancedJson(const std::string& text) {
  // Braces and brackets are counted separately, so `{[}]` passes; a closer before its opener fails
  // at once, and a string left open fails at the end.
  int braces = 0;
  int brackets = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString) {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (braces < 0 || brackets < 0) return false;
    }
  }
  return braces == 0 && brackets == 0 && !inString;
}

PreparedConfig PrepareConfigText(const std::string& config, PortLease* lease) {
  PreparedConfig prepared;
  // Checked before any change, so a misfit returns the text untouched and leaves the lease as it
  // was.
  if (!EveryPortFits(config, PortPattern()) || !EveryPortFits(config, LoopbackPortPattern())) {
    prepared.text = config;
    prepared.portOutOfRange = true;
    return prepared;
  }
  std::string text = config;
  // Listening ports are held before the API port is chosen, so the API cannot get a port this
  // configuration already names.
  MoveBusyListeningPorts(&text, lease);
  InsertStatsAndPolicy(&text);
  static const text_scan::Literal api("\"api\"");
  // Any "api" key followed by a colon, at any depth, counts as an existing API; no API port is
  // leased then.
  if (!FindKey(text, api, std::nullopt)) {
    const std::uint16_t port = ApiPort(lease);
    // insertedApiServer is set only when the member went in, which needs some '{' in the text.
    if (InsertApiMember(&text, port)) {
      prepared.insertedApiServer = "127.0.0.1:" + std::to_string(port);
    }
  }
  prepared.changed = text != config;
  prepared.text = std::move(text);
  return prepared;
}

std::optional<std::string> ReadTextFile(const std::wstring& path) {
  std::string raw;
  // Fails when the read fails or yields more than the limit.
  if (!ReadFileAtMost(path, kMaxConfigFileBytes, &raw) || raw.size() > kMaxConfigFileBytes) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size(); ++at) {
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    if (raw[at] == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n') continue;
    text += raw[at];
  }
  return text;
}

PreparedFile PrepareConfigFile(const std::wstring& path, PortLease* lease) {
  PreparedFile result;
  // A missing or unreadable file leaves the outcome at its default, kFileFailed.
  if (!PathExists(path)) return result;
  const std::optional<std::string> text = ReadTextFile(path);
  if (!text) return result;
  PreparedConfig prepared = PrepareConfigText(*text, lease);
  if (prepared.portOutOfRange) {
    result.outcome = PrepareOutcome::kPortOutOfRange;
    return result;
  }
  // Rewritten only when something changed; a failed write still gives kFileFailed, with the ports
  // already held in the lease.
  if (prepared.changed && !WriteWhole(path, prepared.text)) return result;
  result.outcome = PrepareOutcome::kPrepared;
  result.insertedApiServer = std::move(prepared.insertedApiServer);
  return result;
}

std::string DetectApiTag(const std::string& text) {
  const std::size_t root = text.find('{');
  // Falls back to "api" when there is no root, no top-level api object, no tag, or a tag that is
  // empty or not a string.
  if (root == std::string::npos) return "api";
  const std::optional<Member> api = FindMember(text, root, "api");
  if (!api || text[api->valueBegin] != '{') return "api";
  const std::optional<Member> tag = FindMember(text, api->valueBegin, "tag");
  const std::optional<std::string_view> value =
      tag ? StringValue(text, *tag) : std::optional<std::string_view>();
  return value && !value->empty() ? std::string(*value) : "api";
}

std::optional<std::string> DetectApiAddressInText(const std::string& text) {
  // The api object's address wins; the dokodemo-door inbound carrying the detected tag is the
  // fallback.
  if (std::optional<std::string> address = ApiObjectAddress(text)) return address;
  return ApiInboundAddress(text, DetectApiTag(text));
}

std::optional<std::string> DetectApiAddress(const std::wstring& path) {
  const std::optional<std::string> text = ReadTextFile(path);
  if (!text) return std::nullopt;
  return DetectApiAddressInText(*text);
}

std::optional<std::uint16_t> DetectSocksPort(const std::string& config) {
  static const KeyPattern proxyTag("\"tag\"", std::vector<std::string>{"in_proxy"});
  static const KeyPattern socksProtocol("\"protocol\"", std::vector<std::string>{"socks"});
  static const KeyPattern inbounds("\"inbounds\"", ValueForm::kNone);
  // Anchors are tried in order and the first with a "port" after it decides; kUnbounded lets that
  // port stand any distance after the anchor, so it may belong to a later object.
  for (const KeyPattern* anchor : {&proxyTag, &socksProtocol, &inbounds}) {
    const text_scan::FoundPair found =
        text_scan::SearchFollowedBy(config, *anchor, text_scan::kUnbounded, PortPattern());
    if (!found) continue;
    const std::optional<std::int32_t> port = text_scan::WholeNumber<std::int32_t>(found.tail.group);
    if (!port) return std::nullopt;
    // The cast keeps the low 16 bits: 70000 gives 4464.
    return static_cast<std::uint16_t>(*port);
  }
  return kDefaultSocksPort;
}

std::optional<std::uint16_t> SocksInboundPort(const std::string& config,
                                              std::optional<std::uint16_t> preferred) {
  std::optional<std::uint16_t> first;
  std::optional<std::uint16_t> tagged;
  for (const std::size_t inbound : Inbounds(config)) {
    const std::optional<Member> protocol = FindMember(config, inbound, "protocol");
    const std::optional<Member> listening = FindMember(config, inbound, "port");
    if (!protocol || !listening || StringValue(config, *protocol) != "socks") continue;
    const std::optional<PortDigits> digits =
        LeadingDigits(config, listening->valueBegin, listening->valueEnd);
    if (!digits) continue;
    const std::optional<std::int32_t> number = text_scan::WholeNumber<std::int32_t>(
        std::string_view(config).substr(digits->begin, digits->end - digits->begin));
    // Ports written as strings, 0, and numbers above 65535 are skipped.
    if (!number || *number < 1 || *number > 0xFFFF) continue;
    const auto port = static_cast<std::uint16_t>(*number);
    // A match with the preferred port returns at once; otherwise the loop keeps the first socks
    // port and the first one tagged in_proxy.
    if (port == preferred) return port;
    if (!first) first = port;
    const std::optional<Member> tag = FindMember(config, inbound, "tag");
    if (!tagged && tag && StringValue(config, *tag) == "in_proxy") tagged = port;
  }
  return tagged ? tagged : first;
}

}  // namespace norvane
