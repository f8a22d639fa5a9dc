// Readings of what xray prints for its statistics and version commands, and
// of the system proxy's backup file.
#include <gtest/gtest.h>

#include <string>

#include "facade/system_proxy.h"
#include "facade/xray_command.h"

using namespace norvane;

namespace {

// The stats text is read line by line, not as JSON. A later entry with the same name wins (130
// over 120). An entry without a value, a quoted "77" and a number too large to fit each give 0.
// The value -5 is kept despite its trailing comma, and a name and value that share one line are
// read.
TEST(XrayOutputTest, StatsAreReadLineByLine) {
  const std::string output =
      "{\n"
      "    \"stat\": [\n"
      "        {\n"
      "            \"name\": \"inbound>>>in_proxy>>>traffic>>>uplink\",\n"
      "            \"value\": 120\n"
      "        },\n"
      "        {\n"
      "            \"name\": \"outbound>>>proxy>>>traffic>>>downlink\"\n"
      "        },\n"
      "        {\n"
      "            \"name\": \"user>>>a>>>traffic>>>uplink\",\n"
      "            \"value\": \"77\"\n"
      "        },\n"
      "        {\n"
      "            \"name\": \"api>>>negative\",\n"
      "            \"value\": -5,\n"
      "        },\n"
      "        {\"name\": \"inline\", \"value\": 9 },\n"
      "        {\n"
      "            \"name\": \"too>>>large\",\n"
      "            \"value\": 99999999999999999999\n"
      "        },\n"
      "        {\n"
      "            \"name\": \"inbound>>>in_proxy>>>traffic>>>uplink\",\n"
      "            \"value\": 130\n"
      "        }\n"
      "    ]\n"
      "}\n";
  const CounterTable expected = {
      {"inbound>>>in_proxy>>>traffic>>>uplink", 130},
      {"outbound>>>proxy>>>traffic>>>downlink", 0},
      {"user>>>a>>>traffic>>>uplink", 0},
      {"api>>>negative", -5},
      {"inline", 9},
      {"too>>>large", 0},
  };
  EXPECT_EQ(ParseStatsOutput(output), expected);
  // An empty object gives an empty table.
  EXPECT_TRUE(ParseStatsOutput("{}\n").empty());
  // A line of error text also gives an empty table.
  EXPECT_TRUE(ParseStatsOutput("xray: failed to dial 127.0.0.1:1\n").empty());
}

// One download passes an inbound and an outbound (and a user's counter);
// the statistics queries pass the API's inbound. Only the user's bytes,
// once, make the totals.
TEST(XrayOutputTest, UserTrafficCountsEachByteOnceAndNotTheApisOwn) {
  // Most names follow kind>>>tag>>>traffic>>>direction; the last one, "uplink_errors", does not.
  const CounterTable counters = {
      {"inbound>>>in_proxy>>>traffic>>>uplink", 100},
      {"inbound>>>in_proxy>>>traffic>>>downlink", 1048576},
      {"inbound>>>in_http>>>traffic>>>downlink", 24},
      {"outbound>>>proxy>>>traffic>>>uplink", 100},
      {"outbound>>>proxy>>>traffic>>>downlink", 1048576},
      {"outbound>>>api>>>traffic>>>downlink", 7},
      {"user>>>me@example>>>traffic>>>downlink", 1048576},
      {"inbound>>>stats>>>traffic>>>uplink", 900},
      {"inbound>>>stats>>>traffic>>>downlink", 900},
      {"inbound>>>in_proxy>>>uplink_errors", 3},
  };
  // With "stats" as the API's tag, up is in_proxy's 100. Down is in_proxy's 1048576 plus in_http's
  // 24, which makes 1048600. The outbound counters, the user counter, the stats inbound's 900s and
  // the errors counter add nothing.
  EXPECT_EQ(UserTraffic(counters, "stats"), (TrafficTotals{100, 1048600}));
  // With "api" named as the API's tag instead, the stats inbound is counted, so up becomes 100 +
  // 900 = 1000.
  EXPECT_EQ(UserTraffic(counters, "api").up, 1000u);
}

TEST(XrayOutputTest, VersionNumberFollowsTheWordXray) {
  const struct {
    const char* output;
    const char* version;
  } cases[] = {
      {"Xray 1.8.24 (Xray, Penetrates Everything.) Custom\nA unified platform\n", "1.8.24"},
      {"Xray\t \n25.1.30 (build)\n", "25.1.30"},
      {"Xray1.2.3\nXray 4.5.6.7\n", "4.5.6"},
      {"Xray 1.8\nV2Ray 4.34.0\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> found = FindXrayVersionNumber(c.output);
    // A null version marks a case where nothing may be found.
    if (c.version == nullptr) {
      EXPECT_FALSE(found) << c.output;
    } else {
      EXPECT_EQ(found.value_or("-"), c.version) << c.output;
    }
  }
}

// As with std::stoi, leading whitespace and a plus sign are skipped and reading stops at the first
// non-digit. No digits, or a value out of range, gives an empty result.
TEST(XrayOutputTest, LeadingIntegerReadsAsStoiDoes) {
  EXPECT_EQ(LeadingInteger(" \t+42abc"), 42);
  EXPECT_EQ(LeadingInteger("-7"), -7);
  EXPECT_FALSE(LeadingInteger("abc"));
  EXPECT_FALSE(LeadingInteger("+"));
  EXPECT_FALSE(LeadingInteger("99999999999999999999"));
}

TEST(ProxyBackupTest, RecordRoundTripsAndAnythingElseIsRefused) {
  // The two records carry flags, server and bypass text. In the text form, the first bypass's
  // percent sign appears as %25, which several bad cases below alter.
  const ProxyBackup backup{{9, L"http=proxy:8080;https=proxy:8443", L"<local>;%temp%\tx"},
                           {3, L"socks=localhost:10807", L"localhost;127.*"}};
  const std::string text = FormatProxyBackup(backup);
  EXPECT_EQ(ParseProxyBackup(text), backup);
  // A default-constructed backup round-trips too.
  EXPECT_EQ(ParseProxyBackup(FormatProxyBackup({})), ProxyBackup{});

  // Returns the text with the first occurrence of from replaced, so each bad case differs from a
  // valid text by one change.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Every case must be refused: a missing final line end, an extra line, another format version,
  // trailing junk, 4294967296 and the two values 4294967295 and 25 in the saved flags, a %00, %2
  // or %zz escape, negative own flags, a tab after a key, a duplicated key name, and empty text.
  for (const std::string& bad : {
           text.substr(0, text.size() - 1),
           text + "extra 1\n",
           replaced("system_proxy_restore.v1", "system_proxy_restore.v2"),
           replaced("saved-flags 9", "saved-flags 9x"),
           replaced("saved-flags 9", "saved-flags 4294967296"),
           replaced("saved-flags 9", "saved-flags 4294967295"),
           replaced("saved-flags 9", "saved-flags 25"),
           replaced("%25", "%00"),
           replaced("own-flags 3", "own-flags -3"),
           replaced("%25", "%2"),
           replaced("%25", "%zz"),
           replaced("own-server ", "own-server\t"),
           replaced("saved-bypass", "saved-server"),
           std::string(),
       }) {
    EXPECT_FALSE(ParseProxyBackup(bad)) << bad;
  }
}

}  // namespace
