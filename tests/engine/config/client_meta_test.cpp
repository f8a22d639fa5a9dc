/*
 * Checks ParseClientMeta and RemoveJsonMember. ParseClientMeta reads the client meta record out of
 * a configuration text and strips the members it came from. RemoveJsonMember cuts a single member
 * out of a text. The local Parse helper passes in a copy and hands back both the record and the
 * stripped text, so each test can check what was read and what was left. Fixed cases pin key
 * matching, list filtering and the exact text left after removal. A seeded random test compares
 * every record with ReferenceParse, a std::regex model of the same patterns.
 */
#include "engine/config/client_meta.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/config/config_text_support.h"

using namespace norvane;

namespace norvane {

// gtest finds these through the record's own namespace.
static bool operator==(const ClientMeta& a, const ClientMeta& b) {
  // Every field is compared in full, so list order and duplicate entries count; gtest needs this
  // and the printer below to report a mismatch.
  return a.panelHost == b.panelHost && a.bypassSubnets == b.bypassSubnets &&
         a.blockedApps == b.blockedApps && a.directDomains == b.directDomains &&
         a.shareProxyPorts == b.shareProxyPorts;
}

// Prints each field between angle brackets so that an empty string or stray whitespace shows up in
// a failure message.
static std::ostream& operator<<(std::ostream& out, const ClientMeta& meta) {
  // Generic, so the one lambda serves both the string lists and the int32 port list.
  auto list = [&out](const char* name, const auto& values) {
    out << " " << name << "=[";
    for (const auto& v : values) out << "<" << v << ">";
    out << "]";
  };
  out << "panelHost=<" << meta.panelHost << ">";
  list("bypassSubnets", meta.bypassSubnets);
  list("blockedApps", meta.blockedApps);
  list("directDomains", meta.directDomains);
  list("shareProxyPorts", meta.shareProxyPorts);
  return out;
}

}  // namespace norvane

namespace {

using norvane::test::IsValidJson;
using norvane::test::SampleConfig;

// ParseClientMeta edits its argument in place, so the text is taken by value. The stripped copy
// goes to rest only when a pointer is given; tests that check only the record pass none.
ClientMeta Parse(std::string text, std::string* rest = nullptr) {
  ClientMeta meta = ParseClientMeta(text);
  if (rest) *rest = text;
  return meta;
}

TEST(ClientMetaTest, TextWithoutMembersIsLeftAlone) {
  // None of these samples holds either member, so the record must stay default and the text must
  // come back byte for byte.
  for (const char* name : {"shadowsocks_plain.json", "stats_api_ready.json", "empty_object.json"}) {
    const std::string config = SampleConfig(name);
    // An unreadable sample must fail here rather than be checked as an empty text.
    ASSERT_FALSE(config.empty()) << name;
    std::string rest;
    EXPECT_EQ(Parse(config, &rest), ClientMeta{}) << name;
    EXPECT_EQ(rest, config) << name;
  }
}

TEST(ClientMetaTest, SampleConfigurationIsReadAndStripped) {
  std::string rest;
  const ClientMeta meta = Parse(SampleConfig("vless_reality.json"), &rest);
  ClientMeta expected;
  expected.panelHost = "panel.norvane.example";
  // The lists keep the order they have in the sample, and ports arrive as numbers.
  expected.bypassSubnets = {"192.168.0.0/16", "10.0.0.0/8"};
  expected.blockedApps = {"telegram.exe", "steam.exe"};
  expected.directDomains = {"domain:bank.example", "full:intranet.example", "198.51.100.20"};
  expected.shareProxyPorts = {10808, 10809};
  EXPECT_EQ(meta, expected);
  // Both the plugin member and the meta object are gone, and what is left still parses.
  EXPECT_EQ(rest.find("__norvane_blocked_apps"), std::string::npos);
  EXPECT_EQ(rest.find("norvaneMeta"), std::string::npos);
  EXPECT_TRUE(IsValidJson(rest)) << rest;
  // The text still opens on the log member after its newline and indent, so removing the member
  // ahead of it took nothing past its comma.
  EXPECT_EQ(rest.substr(0, 9), "{\n  \"log\"");
}

// Duplicates are kept in order. The removal takes the member through its comma, while the two
// spaces after the comma remain.
TEST(ClientMetaTest, PluginBlockedAppsMemberGoesWithTheCommaAfterIt) {
  std::string rest;
  const ClientMeta meta =
      Parse(R"({"__norvane_blocked_apps":["a.exe","b.exe","a.exe"],  "log": {}})", &rest);
  EXPECT_EQ(meta.blockedApps, (std::vector<std::string>{"a.exe", "b.exe", "a.exe"}));
  EXPECT_EQ(rest, R"({  "log": {}})");
}

TEST(ClientMetaTest, MetaObjectIsRemovedFromEveryPosition) {
  struct Case {
    std::string text;
    std::string rest;
  };
  // Wherever the object stands, the text left must still be valid JSON. As the first member it
  // goes with its comma, and in the middle with one comma and its line. As the last or only
  // member, the comma and whitespace before it go too, along with the whitespace up to the closing
  // brace.
  const Case cases[] = {
      {R"({"norvaneMeta": {"panelHost": "p"}, "a": 1})", R"({ "a": 1})"},
      {"{\"a\": 1,\n  \"norvaneMeta\": {\"panelHost\": \"p\"},\n  \"b\": 2}",
       "{\"a\": 1,\n  \"b\": 2}"},
      {"{\"a\": 1,\n  \"norvaneMeta\": {\"panelHost\": \"p\"}\n}", "{\"a\": 1}"},
      {R"({ "norvaneMeta": {"panelHost": "p"} })", R"({})"},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(Parse(c.text, &rest).panelHost, "p") << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
    EXPECT_TRUE(IsValidJson(rest)) << rest;
  }
}

// The meta key must match exactly, while field keys are matched without regard to case and are
// sought across the whole text once the meta key is present.
TEST(ClientMetaTest, KeysAreMatchedAsThePatternsSay) {
  std::string rest;
  // A differently cased meta key is not recognised, so the record stays empty and the text
  // untouched.
  const std::string otherCase = R"({"NorvaneMeta": {"panelHost": "p"}})";
  EXPECT_EQ(Parse(otherCase, &rest), ClientMeta{});
  EXPECT_EQ(rest, otherCase);

  EXPECT_EQ(Parse(R"({"norvaneMeta": {"PANELHOST": "Caps"}})").panelHost, "Caps");

  // Read wherever it stands once the meta object is present; left in place.
  const ClientMeta outside =
      Parse(R"({"x": {"panelHost": "outer"}, "norvaneMeta": {"panelHost": "inner"}})", &rest);
  // The first panelHost in the text wins even though it sits outside the meta object; only the
  // meta object itself is removed.
  EXPECT_EQ(outside.panelHost, "outer");
  EXPECT_EQ(rest, R"({"x": {"panelHost": "outer"}})");

  // Without the meta key nothing is read, even where a field key is present.
  EXPECT_EQ(Parse(R"({"x": {"panelHost": "outer"}})").panelHost, "");
}

// A domain is kept only when it has 1 to 253 characters, all letters, digits or . _ : * -. Here
// the 254-character entry, the slash, plus, space and UTF-8 é entries are dropped, and the
// survivors keep their order.
TEST(ClientMetaTest, DirectDomainsPassTheHostFilter) {
  const std::string longest(253, 'a');
  const std::string tooLong(254, 'b');
  const std::string text = R"({"norvaneMeta": {"directDomains": [")" + longest + R"(", ")" +
                           tooLong +
                           R"(", "a/b", "a+b", "a b", "caf)"
                           "\xC3\xA9"
                           R"(", "*.wild:card_x-y.z", "full:x.example", "domain:y.example"]}})";
  EXPECT_EQ(Parse(text).directDomains,
            (std::vector<std::string>{longest, "*.wild:card_x-y.z", "full:x.example",
                                      "domain:y.example"}));
}

// Each list is scanned for runs of one to five digits, whatever surrounds them, and a run counts
// when it lies between 1 and 65535. The quotes around 8080 don't matter, while 0 and 65536 are
// dropped.
TEST(ClientMetaTest, SharedPortsAreDigitRunsInRange) {
  EXPECT_EQ(Parse(R"({"norvaneMeta": {"shareProxyPorts": [0, 1, 65535, 65536, "8080"]}})")
                .shareProxyPorts,
            (std::vector<std::int32_t>{1, 65535, 8080}));
  // 123456 is longer than five digits, so it splits into 12345 and 6. The minus sign of -80 is not
  // a digit, leaving 80.
  EXPECT_EQ(Parse(R"({"norvaneMeta": {"shareProxyPorts": [123456, -80]}})").shareProxyPorts,
            (std::vector<std::int32_t>{12345, 6, 80}));
}

// A non-array value yields no apps, yet the member is still removed with its comma; the space
// after the comma stays.
TEST(ClientMetaTest, BlockedAppsWithoutAnArrayValueAreRemovedAlone) {
  std::string rest;
  const ClientMeta meta =
      Parse(R"({"__norvane_blocked_apps": "x.exe", "log": {"loglevel": "info"}})", &rest);
  EXPECT_TRUE(meta.blockedApps.empty());
  EXPECT_EQ(rest, R"({ "log": {"loglevel": "info"}})");

  // Removal also reaches a member nested inside another object, and as that object's only member
  // it leaves an empty object.
  Parse(R"({"o": {"__norvane_blocked_apps": null}, "inbounds": [1]})", &rest);
  EXPECT_EQ(rest, R"({"o": {}, "inbounds": [1]})");
}

TEST(ClientMetaTest, BracketsInsideStringsDoNotEndTheRemoval) {
  std::string rest;
  const ClientMeta meta =
      Parse(R"({"norvaneMeta": {"panelHost": "a}b", "note": "[x"}, "log": {}})", &rest);
  // The strings a}b and [x hold closers of both container kinds, yet the whole meta object and its
  // comma are removed and the panel host keeps its brace.
  EXPECT_EQ(meta.panelHost, "a}b");
  EXPECT_EQ(rest, R"({ "log": {}})");
}

// RemoveJsonMember leaves the text unchanged when it cannot find a key, a colon and a balanced
// value at the given position.
TEST(ClientMetaTest, RemoveJsonMemberLeavesWhatItCannotDelimit) {
  const std::string cases[] = {
      R"({"k": [1, 2)",                   // unbalanced
      R"({"a": "k", "b": [1]})",          // the key position holds a value
      R"({"a": "x\"k\": [1]", "b": 2})",  // inside a string literal
      R"({"k" [1]})",                     // no colon
  };
  for (const std::string& original : cases) {
    std::string text = original;
    // One before the first k is the opening quote of that key string, or, in the third case, the
    // escaped quote inside a value.
    const std::size_t keyPos = original.find("k") - 1;
    RemoveJsonMember(text, keyPos);
    EXPECT_EQ(text, original);
  }
  std::string text = R"({"k": [1]})";
  // A position at the very end of the text is left alone as well.
  RemoveJsonMember(text, text.size());
  EXPECT_EQ(text, R"({"k": [1]})");
}

// The record as the documented expressions give it, std::regex on small texts.
ClientMeta ReferenceParse(std::string text) {
  // Only the key patterns ignore case; the domain, string and digit patterns are used
  // case-sensitively.
  static const auto icase = std::regex::ECMAScript | std::regex::icase;
  static const std::regex directDomain(R"re([A-Za-z0-9._:*-]+)re");
  static const std::regex blockedApps(R"re("__norvane_blocked_apps"\s*:\s*\[([^\]]*)\])re", icase);
  // A literal needs at least one character between its quotes.
  static const std::regex stringLiteral(R"re("([^"]+)")re");
  static const std::regex panelHost(R"re("panelHost"\s*:\s*"([^"]+)")re", icase);
  static const std::regex bypassSubnets(R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", icase);
  static const std::regex directDomains(R"re("directDomains"\s*:\s*\[([^\]]*)\])re", icase);
  static const std::regex sharePorts(R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", icase);
  static const std::regex portDigits(R"re((\d{1,5}))re");
  auto strings = [&](const std::string& list) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), stringLiteral);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  ClientMeta meta;
  std::smatch m;
  // The plugin key is found case-sensitively for removal, but its list is read with a
  // case-insensitive pattern that takes the first match anywhere. An upper-case key earlier in the
  // text can therefore supply the list.
  const std::size_t blockedAt = text.find("\"__norvane_blocked_apps\"");
  if (blockedAt != std::string::npos) {
    if (std::regex_search(text, m, blockedApps)) meta.blockedApps = strings(m[1].str());
    // Removed whether or not an array followed, as in the non-array test above.
    RemoveJsonMember(text, blockedAt);
  }
  // The meta key alone is matched case-sensitively; it decides whether any field is read, and each
  // field is then sought in the whole text.
  const std::size_t metaAt = text.find("\"norvaneMeta\"");
  if (metaAt == std::string::npos) return meta;
  if (std::regex_search(text, m, panelHost)) meta.panelHost = m[1].str();
  if (std::regex_search(text, m, bypassSubnets)) meta.bypassSubnets = strings(m[1].str());
  if (std::regex_search(text, m, directDomains)) {
    for (const std::string& d : strings(m[1].str())) {
      if (!d.empty() && d.size() <= 253 && std::regex_match(d, directDomain)) {
        meta.directDomains.push_back(d);
      }
    }
  }
  if (std::regex_search(text, m, sharePorts)) {
    const std::string list = m[1].str();
    for (auto it = std::sregex_iterator(list.begin(), list.end(), portDigits);
         it != std::sregex_iterator(); ++it) {
      // Runs have at most five digits, so stoi stays well inside int; 99999, the largest run, is
      // then rejected by the range check.
      const int port = std::stoi((*it)[1].str());
      if (port >= 1 && port <= 65535) meta.shareProxyPorts.push_back(port);
    }
  }
  return meta;
}

TEST(ClientMetaTest, RecordMatchesTheExpressionsOnRandomTexts) {
  // Keys in both cases, punctuation, stray quotes and values that each filter should keep or drop,
  // so random strings of them reach every branch.
  const std::vector<std::string> tokens = {"\"__norvane_blocked_apps\"",
                                           "\"__NORVANE_BLOCKED_APPS\"",
                                           "\"norvaneMeta\"",
                                           "\"panelHost\"",
                                           "\"PanelHOST\"",
                                           "\"bypassSubnets\"",
                                           "\"directDomains\"",
                                           "\"shareProxyPorts\"",
                                           "\"SHAREPROXYPORTS\"",
                                           ":",
                                           " : ",
                                           "\n",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           "\"a.exe\"",
                                           "\"\"",
                                           "\"x/y\"",
                                           "\"full:h.example\"",
                                           "\"10.0.0.0/8\"",
                                           "\"1080\"",
                                           "123456",
                                           "-80",
                                           "0",
                                           "\"p\"",
                                           "\"",
                                           "x"};
  // A fixed seed keeps the 3000 texts the same on every run, so a failure reproduces.
  std::mt19937 random(29);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Each text has zero to 19 tokens, so the empty text is included.
    const std::size_t count = random() % 20;
    for (std::size_t t = 0; t < count; ++t) text += tokens[random() % tokens.size()];
    // ASSERT stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(Parse(text), ReferenceParse(text)) << text;
  }
}

}  // namespace
