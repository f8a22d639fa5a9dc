// The session's readings of text: the SOCKS port of a configuration, the
// traffic counters of xray's statistics answer and the parts of a probe URL.
#include <gtest/gtest.h>

#include <string>

#include "engine/session/delay_probe.h"
#include "engine/session/socks_port.h"
#include "engine/session/traffic_stats.h"

using namespace norvane;

namespace {

// The patterns are tried in order: a tag (socks-in, socks or in_proxy) with the first port after
// it, then protocol socks with a port within 500 characters after it, then a port before the
// protocol, then the default 10807. line is the log message for the pattern that won.
TEST(SocksPortTest, PatternsInOrderThenTheDefault) {
  // Padding for the last case, whose gap of spaces is these 250 plus 49 more.
  const std::string gap300(250, ' ');
  struct Case {
    const char* what;
    std::string config;
    std::uint16_t port;
    const char* line;
  };
  // The port keeps its low 16 bits, so 65537 gives 65537 - 65536 = 1. A number beyond 32 bits
  // makes its pattern fail, and the search goes on to the next one.
  const Case cases[] = {
      {"an inbound tagged socks-in",
       R"({"inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 10808}]})", 10808,
       "VPN Service: Found tagged SOCKS inbound on port 10808"},
      {"the first port after the tag, whichever object it is in",
       R"({"inbounds": [{"tag": "socks", "protocol": "socks"}, {"port": 2081}], "x": {"port": 7}})",
       2081, "VPN Service: Found tagged SOCKS inbound on port 2081"},
      {"a tag in_proxy however far from its port",
       R"({"tag": "in_proxy")" + std::string(5000, ' ') + R"(, "port": 3000})", 3000,
       "VPN Service: Found tagged SOCKS inbound on port 3000"},
      {"protocol socks followed by a port within 500 characters",
       R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 2080}]})", 2080,
       "VPN Service: Found SOCKS protocol on port 2080"},
      {"a port 200 characters before the protocol",
       R"({"inbounds": [{"port": 1080, "x": ")" + std::string(200, 'a') +
           R"(", "protocol": "socks"}]})",
       1080, "VPN Service: Found SOCKS port (reverse search) 1080"},
      {"a port 501 characters after the protocol and none before",
       R"({"protocol": "socks",)" + std::string(501, ' ') + R"("port": 2080})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port 10807"},
      {"no SOCKS inbound", R"({"inbounds": [{"protocol": "http", "port": 8080}]})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port 10807"},
      {"a port above 65535 keeps its low 16 bits",
       R"({"inbounds": [{"tag": "socks", "port": 65537}]})", 1,
       "VPN Service: Found tagged SOCKS inbound on port 1"},
      {"digits beyond a 32-bit integer: the next pattern",
       R"({"inbounds": [{"tag": "socks", "port": 99999999999}, {"protocol": "socks", "port": 4000}]})",
       4000, "VPN Service: Found SOCKS protocol on port 4000"},
      {"digits beyond a 32-bit integer everywhere: the default",
       R"({"tag": "socks", "protocol": "socks", "port": 123456789012345678901234567890})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port 10807"},
      {"a gap of 300 characters still reaches back",
       R"({"port": 1234,)" + gap300 + std::string(49, ' ') + R"("protocol": "socks"})", 1234,
       "VPN Service: Found SOCKS port (reverse search) 1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One call gives both the port and the log line, so each case checks the two together.
    const SocksPortFinding found = FindSocksPort(c.config);
    EXPECT_EQ(found.port, c.port);
    EXPECT_EQ(found.line, c.line);
  }
}

// Only the names outbound>>>proxy>>>traffic>>>uplink and downlink count. A missing value, an
// overflowing value or an unparsable answer gives 0.
TEST(TrafficStatsTest, CountsOnlyTheProxyOutbound) {
  struct Case {
    const char* what;
    std::string answer;
    std::uint64_t uplink;
    std::uint64_t downlink;
  };
  // In the run-past case both entries match, so the uplinks add up: 5 + 6 = 11.
  const Case cases[] = {
      {"proxy up and down beside a direct counter",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 1000},
                   {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 5000},
                   {"name": "outbound>>>direct>>>traffic>>>uplink", "value": 7}]})",
       1000, 5000},
      {"values as quoted decimal strings",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "1000"},
                   {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": "5000"}]})",
       1000, 5000},
      {"a downlink without a value counts 0",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 42},
                   {"name": "outbound>>>proxy>>>traffic>>>downlink"}]})",
       42, 0},
      {"an outbound tagged proxy2 is another outbound",
       R"({"stat": [{"name": "outbound>>>proxy2>>>traffic>>>uplink", "value": 9}]})", 0, 0},
      {"a value too large for 64 bits counts 0",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 99999999999999999999},
                   {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": "99999999999999999999"}]})",
       0, 0},
      {"a quoted value that is no number is skipped for a later one",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "x", "value": 3}]})",
       3, 0},
      {"entries end at their first closing brace; the scan runs past the array",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 5}], "more": [
                   {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 6}]})",
       11, 0},
      {"an entry without a name is skipped", R"({"stat": [{"value": 8}]})", 0, 0},
      {"xray's error text while the API is not up",
       "failed to dial 127.0.0.1:10086 > connection refused\n", 0, 0},
      {"an empty answer", "", 0, 0},
      {"five bytes", "\"stat", 0, 0},
      {"no bracket after the word", R"({"stat": {"name": "x"}})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every answer, even an empty one or xray's error text, returns totals rather than failing.
    const TrafficTotals totals = ParseTrafficStats(c.answer);
    EXPECT_EQ(totals.uplink, c.uplink);
    EXPECT_EQ(totals.downlink, c.downlink);
  }
}

// With no scheme, the URL is taken as https on port 443 with path "/". Only a lowercase scheme is
// accepted. After the colon, spaces and a plus sign are skipped and the digits are read up to the
// first other character, so " +81x" gives 81. Port 0, a port above 65535, an overflowing port, no
// digits or an empty host all reject the URL.
TEST(ProbeUrlTest, SplitsByHand) {
  struct Case {
    const char* url;
    bool valid;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"www.example.com", true, true, "www.example.com", 443, "/"},
      {"https://www.example.com/generate_204", true, true, "www.example.com", 443, "/generate_204"},
      {"http://probe.test:8080/a/b?c=1#d", true, false, "probe.test", 8080, "/a/b?c=1#d"},
      {"http://probe.test", true, false, "probe.test", 80, "/"},
      {"http://probe.test: +81x/", true, false, "probe.test", 81, "/"},
      {"HTTP://probe.test/", false, true, "", 0, ""},
      {"http://probe.test:abc/", false, true, "", 0, ""},
      {"http://probe.test:99999999999/", false, true, "", 0, ""},
      {"http://probe.test:70000/", false, true, "", 0, ""},
      {"http://probe.test:0/", false, true, "", 0, ""},
      {"http:///path", false, true, "", 0, ""},
      {"", false, true, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<ProbeTarget> target = ParseProbeUrl(c.url);
    // An assert, so a wrong validity stops the case before fields of an empty optional are read;
    // the fields of invalid rows are never compared.
    ASSERT_EQ(target.has_value(), c.valid);
    if (!target) continue;
    EXPECT_EQ(target->secure, c.secure);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

// Failures that need no network, through the host's own WinHTTP.
TEST(ProbeUrlTest, AProbeThatCannotStartAnswersMinusOne) {
  for (const char* url : {"http://probe.test:abc/", "HTTP://probe.test/", "https:///"}) {
    EXPECT_EQ(MeasureDelayViaSocks(1080, url), -1) << url;
  }
  // A SOCKS port of 0 also answers -1, even with a URL that parses.
  EXPECT_EQ(MeasureDelayViaSocks(0, "http://probe.test/"), -1);
}

}  // namespace
