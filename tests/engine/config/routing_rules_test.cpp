/*
 * Checks how routing rules are built as text and spliced into a configuration. The expected output
 * is assembled from constants spelled out byte for byte, and their sizes are pinned so any change
 * to the inserted text shows up at once. InjectRoutingRules is shown to place, in order, the api
 * rule, the server rule, host rules, process rules and two closing rules at the head of the rules
 * list. It creates the list or the routing object when either is missing, and leaves the text
 * alone when it fails.
 */
#include "engine/config/routing_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/config/config_text_support.h"

using namespace norvane;

namespace {

using norvane::test::IsValidJson;

// The rule texts, spelled out here byte for byte.
const std::string kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": "
    "\"api\"\n    },\n";
// Ends on the opening quote of the list's key, so HostRule can put any key between this and
// kListOpener.
const std::string kRuleHead = "    {\n      \"type\": \"field\",\n      \"";
const std::string kListOpener = "\": [\"";
const std::string kDirectTail = "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
const std::string kProcessHead = "    {\n      \"type\": \"field\",\n      \"process\": [\"";
const std::string kClosingRules =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      "
    "\"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n      \"network\": "
    "\"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
// The closing rules without their final comma, for when the inserted rules make up the whole list.
const std::string kClosedClosingRules = kClosingRules.substr(0, kClosingRules.size() - 2) + "\n";
const std::string kRoutingHead =
    "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
// Ends in a comma because other members follow the inserted object; kRulesTail likewise.
const std::string kRoutingTail = "  ]\n},";
const std::string kRulesHead = "\n  \"rules\": [\n";
const std::string kRulesTail = "  ],";

std::string HostRule(const std::string& key, const std::string& host) {
  return kRuleHead + key + kListOpener + host + kDirectTail;
}

std::string ProcessRule(const std::string& name) {
  return kProcessHead + name + kDirectTail;
}

// Pinned so that any change to the spelled-out texts must also be made here.
TEST(RoutingRulesTest, RuleTextsHaveTheirByteCounts) {
  EXPECT_EQ(kApiRule.size(), 92u);
  EXPECT_EQ(kRuleHead.size(), 36u);
  EXPECT_EQ(kListOpener.size(), 5u);
  EXPECT_EQ(kDirectTail.size(), 41u);
  EXPECT_EQ(kProcessHead.size(), 48u);
  EXPECT_EQ(kClosingRules.size(), 195u);
  EXPECT_EQ(kRoutingHead.size(), 63u);
  EXPECT_EQ(kRoutingTail.size(), 6u);
  EXPECT_EQ(kRulesHead.size(), 14u);
  EXPECT_EQ(kRulesTail.size(), 4u);
}

TEST(RoutingRulesTest, HostRulesAreKeyedByTheIPv4LiteralPattern) {
  // A dotted quad of digits makes an ip rule even when an octet exceeds 255, while five parts make
  // a domain rule. An empty host gives nothing, and duplicates and order are kept.
  EXPECT_EQ(BuildDirectHostRules(
                {"203.0.113.7", "panel.example", "", "999.1.1.1", "1.2.3.4.5", "panel.example"}),
            HostRule("ip", "203.0.113.7") + HostRule("domain", "panel.example") +
                HostRule("ip", "999.1.1.1") + HostRule("domain", "1.2.3.4.5") +
                HostRule("domain", "panel.example"));
  EXPECT_EQ(BuildDirectHostRules({}), "");
}

TEST(RoutingRulesTest, ProcessRulesTakeTheFileName) {
  // The C++ escapes leave doubled backslashes in the strings. The name after the last slash or
  // backslash is used with its case, and an entry that is empty or ends in a separator gives no
  // rule.
  EXPECT_EQ(BuildProcessBypassRules({"C:\\\\Program Files\\\\Steam\\\\Steam.exe", "tg.exe",
                                     "D:/Games/", "", "mixed\\\\dir/Game.EXE"}),
            ProcessRule("Steam.exe") + ProcessRule("tg.exe") + ProcessRule("Game.EXE"));
}

TEST(RoutingRulesTest, WithoutRoutingTheObjectBecomesTheFirstMember) {
  // With no routing member, a whole routing object becomes the first member. The server gets an ip
  // rule ahead of the host rules, and the closing rules end the list without a comma.
  std::string config = "{\n  \"log\": {}\n}";
  ASSERT_TRUE(InjectRoutingRules(config, "203.0.113.7", {"panel.example", "full:x.example"},
                                 {"C:\\\\Apps\\\\a.exe"}));
  EXPECT_EQ(config, "{" + kRoutingHead + kApiRule + HostRule("ip", "203.0.113.7") +
                        HostRule("domain", "panel.example") + HostRule("domain", "full:x.example") +
                        ProcessRule("a.exe") + kClosedClosingRules + kRoutingTail +
                        "\n  \"log\": {}\n}");
  EXPECT_TRUE(IsValidJson(config)) << config;
}

TEST(RoutingRulesTest, ExistingRulesFollowTheInsertedOnes) {
  std::string config =
      R"({"routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "ip": ["geoip:private"], )"
      R"("outboundTag": "direct"}, {"type": "field", "port": "53", "outboundTag": "proxy"}]}})";
  // An empty server adds no server rule, so four rules are inserted and the two original rules
  // follow them unchanged and in order.
  ASSERT_TRUE(InjectRoutingRules(config, "", {"panel.example"}, {}));
  const std::string expectedHead = R"({"routing": {"domainStrategy": "AsIs", "rules": [)"
                                   "\n" +
                                   kApiRule + HostRule("domain", "panel.example") + kClosingRules +
                                   R"({"type": "field", "ip")";
  EXPECT_EQ(config.substr(0, expectedHead.size()), expectedHead);
  ASSERT_TRUE(IsValidJson(config)) << config;
  const auto rules = nlohmann::json::parse(config)["routing"]["rules"];
  ASSERT_EQ(rules.size(), 6u);
  // Index 3 is the second closing rule; the original rules start at index 4.
  EXPECT_EQ(rules[3]["outboundTag"], "proxy");
  EXPECT_EQ(rules[4]["ip"][0], "geoip:private");
  EXPECT_EQ(rules[5]["port"], "53");
}

TEST(RoutingRulesTest, EmptyRulesAndEmptyRoutingStayValid) {
  struct Case {
    std::string config;
    std::string expected;
  };
  const std::string closedList = kApiRule + HostRule("domain", "p.example") + kClosedClosingRules;
  const std::string rulesTailWithoutComma = kRulesTail.substr(0, kRulesTail.size() - 1);
  // An empty list is closed by the inserted rules, keeping its space before ]. A missing rules
  // member is added with a comma only when other members follow. A missing routing member gets no
  // comma in an otherwise empty object.
  const Case cases[] = {
      {R"({"routing": {"rules": [ ]}})", R"({"routing": {"rules": [)"
                                         "\n" +
                                             closedList + R"( ]}})"},
      {R"({"routing": {}})",
       R"({"routing": {)" + kRulesHead + closedList + rulesTailWithoutComma + "}}"},
      {R"({"routing": {"domainStrategy": "AsIs"}})",
       R"({"routing": {)" + kRulesHead + closedList + kRulesTail + R"("domainStrategy": "AsIs"}})"},
      {"{ }", "{" + kRoutingHead + closedList + "  ]\n}" + " }"},
  };
  for (const Case& c : cases) {
    std::string config = c.config;
    ASSERT_TRUE(InjectRoutingRules(config, "", {"p.example"}, {})) << c.config;
    EXPECT_EQ(config, c.expected);
    EXPECT_TRUE(IsValidJson(config)) << config;
  }
}

TEST(RoutingRulesTest, NothingToRouteOrNowhereToPutItFails) {
  struct Case {
    std::string config;
    std::string server;
  };
  const Case cases[] = {
      {R"({"log": {}})", ""},                                        // nothing to route
      {R"({"routing": {}, "x": "rules"})", "1.2.3.4"},               // "rules" with no '[' after it
      {R"({"routing": {"x": "a \"rules", "y": "[b"}})", "1.2.3.4"},  // its '[' inside a string
      {R"("routing")", "1.2.3.4"},                                   // no '{' after "routing"
      {"", "1.2.3.4"},                                               // no '{' at all
  };
  for (const Case& c : cases) {
    std::string config = c.config;
    EXPECT_FALSE(InjectRoutingRules(config, c.server, {}, {})) << c.config;
    // A failed call must leave the text byte for byte as it was.
    EXPECT_EQ(config, c.config);
  }
}

TEST(RoutingRulesTest, CopiedValuesAreEscapedIntoValidJson) {
  std::string config = R"({"log": {}})";
  // Values are escaped on copy. Parsed back, the trailing backslash and the newline come out as
  // given, the pre-escaped double backslash reads as one, and a process name with no separator is
  // kept whole.
  ASSERT_TRUE(InjectRoutingRules(config, "cut\\", {"line\nfeed", "ok\\\\"}, {", \n"}));
  EXPECT_TRUE(IsValidJson(config)) << config;
  const auto rules = nlohmann::json::parse(config)["routing"]["rules"];
  // The server is not a dotted quad, so its rule comes right after the api rule under domain.
  EXPECT_EQ(rules[1]["domain"][0], "cut\\");
  EXPECT_EQ(rules[2]["domain"][0], "line\nfeed");
  EXPECT_EQ(rules[3]["domain"][0], "ok\\");
  EXPECT_EQ(rules[4]["process"][0], ", \n");
}

}  // namespace
