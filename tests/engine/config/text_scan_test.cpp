// The scanners against std::regex with the same expressions, on many small
// random texts (small, so that std::regex itself is safe on them), and on
// large adversarial texts where std::regex would overflow the stack.
#include "engine/config/text_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/config/large_text.h"

using namespace norvane;

namespace {

using norvane::test::k16MiB;
using norvane::test::Repeat;
using text_scan::Found;
using text_scan::KeyPattern;
using text_scan::ValueForm;

// Common shape for a result from either matcher, so ASSERT_EQ can compare them directly. A miss is
// always the default value, so any two misses compare equal whatever positions a matcher held.
struct Outcome {
  bool found = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string> groups;

  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome in failure messages: the half-open match range, then each captured
// group in quotes.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (!outcome.found) return out << "no match";
  out << "[" << outcome.begin << ", " << outcome.end << ")";
  for (const std::string& group : outcome.groups) out << " \"" << group << "\"";
  return out;
}

// ECMAScript grammar, with icase added for the cases whose KeyPattern gets true as its third
// argument.
std::regex Compile(const std::string& pattern, bool ignoreCase) {
  auto flags = std::regex::ECMAScript;
  if (ignoreCase) flags |= std::regex::icase;
  return std::regex(pattern, flags);
}

// begin is the match position and end is position plus length, both in bytes of the searched text.
// The groups are copied in the order the caller lists them.
Outcome FromRegex(const std::smatch& match, const std::vector<int>& groups) {
  Outcome outcome{true,
                  static_cast<std::size_t>(match.position(0)),
                  static_cast<std::size_t>(match.position(0) + match.length(0)),
                  {}};
  for (int group : groups) outcome.groups.push_back(match[group].str());
  return outcome;
}

// Only the leftmost match counts; no match gives the default, not-found Outcome.
Outcome RegexSearch(const std::regex& re, const std::string& text, const std::vector<int>& groups) {
  std::smatch match;
  if (!std::regex_search(text, match, re)) return {};
  return FromRegex(match, groups);
}

// Collects every non-overlapping match from left to right, the reference for the scanner's loops
// that restart each search at the previous match's end.
std::vector<Outcome> RegexAll(const std::regex& re, const std::string& text,
                              const std::vector<int>& groups) {
  std::vector<Outcome> all;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    all.push_back(FromRegex(*it, groups));
  }
  return all;
}

// Found tests as false on a miss. withGroup adds the single capture so it lines up with regex
// group 1.
Outcome FromFound(const Found& found, bool withGroup) {
  if (!found) return {};
  Outcome outcome{true, found.begin, found.end, {}};
  if (withGroup) outcome.groups.emplace_back(found.group);
  return outcome;
}

// Random texts made of the tokens that matter to a pattern, one in three
// tokens noise.
class TextMaker {
 public:
  // A fixed seed makes every run produce the same texts, so a failing text reappears on rerun.
  TextMaker(std::uint32_t seed, std::vector<std::string> tokens)
      : random_(seed), tokens_(std::move(tokens)) {}

  // The token count is uniform in 0..maxTokens, so empty texts occur. Each token is noise with
  // chance one in three, otherwise one of the pattern's tokens.
  std::string Make(std::size_t maxTokens) {
    // Noise includes every byte that \s matches (space, tab, newline, \v, \f, \r), JSON
    // punctuation, digits, and backslash escapes that can split or fake quotes.
    static const std::vector<std::string> noise = {" ",  "\t", "\n", "\v", "\f",  "\r", ":",
                                                   "\"", "[",  "]",  "{",  "}",   ",",  "0",
                                                   "7",  "42", "x",  "\\", "\\\""};
    std::string text;
    const std::size_t count = Below(maxTokens + 1);
    for (std::size_t i = 0; i < count; ++i) {
      const std::vector<std::string>& from = Below(3) == 0 ? noise : tokens_;
      text += from[Below(from.size())];
    }
    return text;
  }

 private:
  // Uniform in [0, n - 1]; n must be at least 1. Make passes maxTokens + 1, 3, and the size of a
  // token list.
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_;
  std::vector<std::string> tokens_;
};

// Texts per case. They are kept short and many so std::regex stays within its stack.
constexpr int kTexts = 3000;

// One key-value element: the expression, how to build it, whether it captures.
struct ElementCase {
  // ECMAScript source of the reference regex.
  std::string expression;
  bool ignoreCase;
  // Builds the KeyPattern that is meant to match exactly what expression matches.
  std::function<KeyPattern()> make;
  // True when the expression has a group 1 to compare with Found::group.
  bool captures;
};

// Covers each ValueForm once: kNone for the bare key, kQuotedText as a non-empty quoted run,
// kDigits, and kBracketed up to the first ]. It adds case-insensitive variants and a fixed list of
// allowed quoted values.
std::vector<ElementCase> ElementCases() {
  return {
      {R"("ke")", false, [] { return KeyPattern("\"ke\"", ValueForm::kNone); }, false},
      {R"re("ke"\s*:\s*"([^"]+)")re", false,
       [] { return KeyPattern("\"ke\"", ValueForm::kQuotedText); }, true},
      {R"re("ke"\s*:\s*"([^"]+)")re", true,
       [] { return KeyPattern("\"ke\"", ValueForm::kQuotedText, true); }, true},
      {R"re("ke"\s*:\s*(\d+))re", false, [] { return KeyPattern("\"ke\"", ValueForm::kDigits); },
       true},
      {R"re("ke"\s*:\s*\[([^\]]*)\])re", true,
       [] { return KeyPattern("\"ke\"", ValueForm::kBracketed, true); }, true},
      {R"re("ke"\s*:\s*\[([^\]]*)\])re", false,
       [] { return KeyPattern("\"ke\"", ValueForm::kBracketed); }, true},
      {R"re("ke"\s*:\s*"(?:ab|abc|b)")re", false,
       [] {
         // Overlapping alternatives: the regex tries "ab" first and backtracks to "abc" when no
         // quote follows, so the scanner must accept "abc" too.
         return KeyPattern("\"ke\"", {"ab", "abc", "b"});
       },
       false},
  };
}

// Keys in several cases, keys split across tokens, and values of each form, including empty
// strings, unclosed brackets and quoted digits, which kDigits must reject.
const std::vector<std::string> kElementTokens = {"\"ke\"",
                                                 "\"KE\"",
                                                 "\"kE\"",
                                                 "\"k",
                                                 "e\"",
                                                 "\"ke\":",
                                                 "\"ke\" : ",
                                                 "\"ab\"",
                                                 "\"abc\"",
                                                 "\"b\"",
                                                 "ab",
                                                 "abc",
                                                 "[",
                                                 "[\"a\"]",
                                                 "\"v\"",
                                                 "\"\"",
                                                 "\"ke\": \"v\"",
                                                 "\"KE\":\"x y\"",
                                                 "\"ke\" :\t12",
                                                 "\"ke\": [ \"a\" ]",
                                                 "\"kE\":[\"b\"",
                                                 "\"ke\": \"abc\"",
                                                 "\"ke\":\"ab\"",
                                                 "\"ke\":\"b\"",
                                                 "\"ke\":3",
                                                 "\"ke\":[]"};

// Checks both the first match and the full sequence of non-overlapping matches for every case.
TEST(TextScanTest, KeyPatternFindsWhatTheRegexFinds) {
  for (const ElementCase& element : ElementCases()) {
    SCOPED_TRACE(element.expression + (element.ignoreCase ? " (icase)" : ""));
    const std::regex re = Compile(element.expression, element.ignoreCase);
    const std::vector<int> groups = element.captures ? std::vector<int>{1} : std::vector<int>{};
    const KeyPattern pattern = element.make();
    // Same seed for every case, so each case runs over the same texts.
    TextMaker maker(7, kElementTokens);
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = maker.Make(14);
      SCOPED_TRACE("text: " + text);
      ASSERT_EQ(FromFound(text_scan::Search(pattern, text), element.captures),
                RegexSearch(re, text, groups));

      std::vector<Outcome> ours;
      text_scan::KeySearch search(pattern, text);
      // Restarting at found.end mirrors sregex_iterator. Every pattern here consumes at least its
      // key, so found.end always moves forward.
      for (Found found = search.First(0); found; found = search.First(found.end)) {
        ours.push_back(FromFound(found, element.captures));
      }
      ASSERT_EQ(ours, RegexAll(re, text, groups));
    }
  }
}

// The regex is case-sensitive and needs the quoted "[::1]" value, so "LISTEN" and "[::2]" tokens
// must be left unchanged.
TEST(TextScanTest, ReplaceAllReplacesWhatTheRegexReplaces) {
  const std::regex re(R"re("listen"\s*:\s*"\[::1\]")re");
  const KeyPattern pattern("\"listen\"", {"[::1]"});
  TextMaker maker(
      11, {"\"listen\"", "\"[::1]\"", "[::1]", "\"listen\":\"[::1]\"", "\"LISTEN\"", "\"[::2]\""});
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = maker.Make(12);
    ASSERT_EQ(text_scan::ReplaceAll(text, pattern, "\"listen\": \"127.0.0.1\""),
              std::regex_replace(text, re, "\"listen\": \"127.0.0.1\""))
        << text;
  }
}

// head[\s\S]{0,gap}?tail, with both parts' captures compared and the tail's
// start made visible through an extra group.
struct GapCase {
  // Regex source of the head, without surrounding groups.
  std::string head;
  std::function<KeyPattern()> makeHead;
  // Whether the head regex has a capture; this shifts the numbers of the later groups.
  bool headCaptures;
  std::string tail;
  std::function<KeyPattern()> makeTail;
  bool tailCaptures;
};

// Builds head, a lazy gap, then the tail inside a group that records where the tail starts. For
// example, gap 4 gives [\s\S]{0,4}?, and kUnbounded gives [\s\S]*?.
std::string GapExpression(const GapCase& gapCase, std::size_t gap) {
  const std::string lazyGap =
      gap == text_scan::kUnbounded ? "[\\s\\S]*?" : "[\\s\\S]{0," + std::to_string(gap) + "}?";
  return gapCase.head + lazyGap + "(" + gapCase.tail + ")";
}

// The tail's start is stored as a decimal string among the groups, so it compares with the
// position of the regex's extra group.
Outcome GapOutcome(const text_scan::FoundPair& pair, const GapCase& gapCase) {
  if (!pair) return {};
  Outcome outcome{true, pair.head.begin, pair.tail.end, {}};
  if (gapCase.headCaptures) outcome.groups.emplace_back(pair.head.group);
  outcome.groups.push_back(std::to_string(pair.tail.begin));
  if (gapCase.tailCaptures) outcome.groups.emplace_back(pair.tail.group);
  return outcome;
}

// Group numbers follow GapExpression: with a head capture, group 1 is the head value, 2 the tail
// start and 3 the tail value. Without one, the tail start is 1 and the tail value 2.
Outcome RegexGapOutcome(const std::regex& re, const std::string& text, const GapCase& gapCase) {
  std::smatch match;
  if (!std::regex_search(text, match, re)) return {};
  Outcome outcome{true,
                  static_cast<std::size_t>(match.position(0)),
                  static_cast<std::size_t>(match.position(0) + match.length(0)),
                  {}};
  int group = 1;
  if (gapCase.headCaptures) outcome.groups.push_back(match[group++].str());
  outcome.groups.push_back(std::to_string(match.position(group++)));
  if (gapCase.tailCaptures) outcome.groups.push_back(match[group].str());
  return outcome;
}

// One regex per gap. The maker keeps advancing across gaps and cases, so each gap sees different
// texts.
void ExpectGapSearchesAgree(const GapCase& gapCase, const std::vector<std::size_t>& gaps,
                            TextMaker& maker, std::size_t maxTokens, int texts) {
  const KeyPattern head = gapCase.makeHead();
  const KeyPattern tail = gapCase.makeTail();
  for (std::size_t gap : gaps) {
    const std::regex re = Compile(GapExpression(gapCase, gap), false);
    SCOPED_TRACE(GapExpression(gapCase, gap));
    for (int i = 0; i < texts; ++i) {
      const std::string text = maker.Make(maxTokens);
      ASSERT_EQ(GapOutcome(text_scan::SearchFollowedBy(text, head, gap, tail), gapCase),
                RegexGapOutcome(re, text, gapCase))
          << "text: " << text;
    }
  }
}

// The last case uses the same key for head and tail, so the tail must be found after the head, not
// at the head itself. Gap 0 then needs two adjacent "h" tokens.
TEST(TextScanTest, GappedSearchFindsWhatTheRegexFinds) {
  const std::vector<GapCase> cases = {
      {R"("h")", [] { return KeyPattern("\"h\"", ValueForm::kNone); }, false,
       R"re("t"\s*:\s*"([^"]+)")re", [] { return KeyPattern("\"t\"", ValueForm::kQuotedText); },
       true},
      {R"re("h"\s*:\s*"(?:a|ab)")re",
       [] {
         return KeyPattern("\"h\"", {"a", "ab"});
       },
       false, R"re("t"\s*:\s*(\d+))re", [] { return KeyPattern("\"t\"", ValueForm::kDigits); },
       true},
      {R"re("h"\s*:\s*(\d+))re", [] { return KeyPattern("\"h\"", ValueForm::kDigits); }, true,
       R"re("t"\s*:\s*"(?:a|ab)")re",
       [] {
         return KeyPattern("\"t\"", {"a", "ab"});
       },
       false},
      {R"("h")", [] { return KeyPattern("\"h\"", ValueForm::kNone); }, false, R"("h")",
       [] { return KeyPattern("\"h\"", ValueForm::kNone); }, false},
  };
  TextMaker maker(13, {"\"h\"", "\"h\":\"a\"", "\"h\" : \"ab\"", "\"h\":12", "\"t\"", "\"t\":\"v\"",
                       "\"t\" :\"ab\"", "\"t\": 3", "\"a\"", "xxxxx", "\"t\":\"\""});
  for (const GapCase& gapCase : cases) {
    ExpectGapSearchesAgree(gapCase, {0, 1, 4, 9, text_scan::kUnbounded}, maker, 12, kTexts);
  }
}

// Checks the smaller scanners against their regexes on random texts. For example, "123456" gives
// DigitRuns "12345" then "6", as \d{1,5} does.
TEST(TextScanTest, StringRunsDigitRunsAndAddressesMatchTheRegex) {
  TextMaker maker(17, {"\"a\"", "\"\"", "1.2.3.4", "\"10.0.0.1\"", "\"1.2.3.4.5\"",
                       "\"1234.1.1.1\"", "\"1.2.3\"", "123456", "255", ".", "\"9.9.9.9"});
  const std::regex stringLiteral(R"re("([^"]+)")re");
  const std::regex portDigits(R"re((\d{1,5}))re");
  const std::regex quotedIPv4(R"re("(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")re");
  const std::regex ipv4Literal(R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re");
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = maker.Make(12);
    SCOPED_TRACE("text: " + text);

    std::vector<std::string> ours;
    // An empty "" is no run, because [^"]+ needs at least one byte between the quotes.
    for (std::string_view run : text_scan::QuotedRuns(text)) ours.emplace_back(run);
    std::vector<std::string> theirs;
    for (const Outcome& o : RegexAll(stringLiteral, text, {1})) theirs.push_back(o.groups[0]);
    ASSERT_EQ(ours, theirs);

    ours.clear();
    theirs.clear();
    for (std::string_view run : text_scan::DigitRuns(text, 5)) ours.emplace_back(run);
    for (const Outcome& o : RegexAll(portDigits, text, {1})) theirs.push_back(o.groups[0]);
    ASSERT_EQ(ours, theirs);

    std::vector<Outcome> addresses;
    // Each search restarts at the previous end, as sregex_iterator would.
    for (Found f = text_scan::FindQuotedIPv4(text, 0); f;
         f = text_scan::FindQuotedIPv4(text, f.end)) {
      addresses.push_back(FromFound(f, true));
    }
    ASSERT_EQ(addresses, RegexAll(quotedIPv4, text, {1}));

    // Without multiline, ^ and $ bind to the whole text, so the text must be exactly one dotted
    // quad.
    ASSERT_EQ(text_scan::IsIPv4Literal(text), std::regex_search(text, ipv4Literal));
  }
  for (const char* literal : {"1.2.3.4", "999.999.999.999", "0.0.0.0", "1.2.3", "1.2.3.4.",
                              "a1.2.3.4", "1..2.3", "1234.1.1.1", ""}) {
    EXPECT_EQ(text_scan::IsIPv4Literal(literal),
              std::regex_search(std::string(literal), ipv4Literal))
        << literal;
  }
}

// The expressions the engine searches configurations with, each around a
// bound: fillers of about its length put matches on both sides of it. The
// bound is kept short, where std::regex runs in a small stack; the scanner
// handles every bound alike, and the engine's own bounds are pinned in the
// tests of its searches.
constexpr std::size_t kShortBound = 40;

// The fillers are kShortBound minus 24, 13, 9, 2 and 0, that is 16, 27, 31, 38 and 40 spaces.
// Combined with the tokens, they put the tail just inside and just past the bound.
TEST(TextScanTest, EngineExpressionsAroundABound) {
  const KeyPattern address("\"address\"", ValueForm::kQuotedText);
  const KeyPattern port("\"port\"", ValueForm::kDigits);
  struct BoundCase {
    GapCase expression;
    std::size_t gap;
    std::vector<std::string> tokens;
  };
  const std::vector<std::string> addresses = {"\"address\": \"a.example\"",
                                              "\"address\":\"127.0.0.1\"", "\"address\": [\"x\"]"};
  const std::vector<std::string> ports = {"\"port\": 1080", "\"port\":7", "\"port\": \"9\""};
  // Takes a by value and returns it with b appended, so the shared address and port lists stay
  // unchanged.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case mirrors an engine expression. The tag/port case is unbounded, and the last case
  // swaps head and tail so the port comes first.
  const std::vector<BoundCase> cases = {
      {{R"("outbounds")", [] { return KeyPattern("\"outbounds\"", ValueForm::kNone); }, false,
        R"re("address"\s*:\s*"([^"]+)")re", [&] { return address; }, true},
       kShortBound,
       join({"\"outbounds\"", "\"outbounds\":"}, addresses)},
      {{R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)")re",
        [] {
          return KeyPattern("\"protocol\"",
                            {"vless", "vmess", "trojan", "shadowsocks", "hysteria"});
        },
        false, R"re("address"\s*:\s*"([^"]+)")re", [&] { return address; }, true},
       kShortBound,
       join({"\"protocol\": \"vless\"", "\"protocol\":\"hysteria\"", "\"protocol\": \"vlessx\""},
            addresses)},
      {{R"re("protocol"\s*:\s*"wireguard")re",
        [] { return KeyPattern("\"protocol\"", {"wireguard"}); }, false,
        R"re("endpoint"\s*:\s*"([^"]+)")re",
        [] { return KeyPattern("\"endpoint\"", ValueForm::kQuotedText); }, true},
       kShortBound,
       {"\"protocol\": \"wireguard\"", "\"protocol\":\"vless\"", "\"endpoint\": \"e:1\"",
        "\"endpoint\":\"\""}},
      {{R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)")re",
        [] {
          return KeyPattern("\"tag\"", {"in_proxy", "socks-in", "socks"});
        },
        false, R"re("port"\s*:\s*(\d+))re", [&] { return port; }, true},
       text_scan::kUnbounded,
       join({"\"tag\": \"socks-in\"", "\"tag\":\"socks\"", "\"tag\": \"in_proxy\"",
             "\"tag\": \"socks-inx\""},
            ports)},
      {{R"re("protocol"\s*:\s*"socks")re", [] { return KeyPattern("\"protocol\"", {"socks"}); },
        false, R"re("port"\s*:\s*(\d+))re", [&] { return port; }, true},
       kShortBound,
       join({"\"protocol\": \"socks\"", "\"protocol\":\"socks5\""}, ports)},
      {{R"re("port"\s*:\s*(\d+))re", [&] { return port; }, true, R"re("protocol"\s*:\s*"socks")re",
        [] { return KeyPattern("\"protocol\"", {"socks"}); }, false},
       kShortBound,
       join({"\"protocol\": \"socks\"", "\"protocol\":\"socks5\""}, ports)},
  };
  for (const BoundCase& c : cases) {
    std::vector<std::string> tokens = c.tokens;
    // Unsigned literals keep the subtraction in std::size_t; every value is at most kShortBound,
    // so it does not wrap.
    for (std::size_t shorter : {24u, 13u, 9u, 2u, 0u})
      tokens.push_back(std::string(kShortBound - shorter, ' '));
    TextMaker maker(19, tokens);
    // Seven tokens per text at most, since the fillers alone nearly reach the bound; 1500 texts
    // per case.
    ExpectGapSearchesAgree(c.expression, {c.gap}, maker, 7, 1500);
  }
}

// A quoted "12" after "value" must not count as digits, and the long name with > signs must be
// taken whole.
TEST(TextScanTest, StatisticsEntryExpressions) {
  const std::regex name(R"re("name"\s*:\s*"([^"]+)")re");
  const std::regex value(R"re("value"\s*:\s*(\d+))re");
  const KeyPattern namePattern("\"name\"", ValueForm::kQuotedText);
  const KeyPattern valuePattern("\"value\"", ValueForm::kDigits);
  TextMaker maker(23, {"\"name\"", "\"name\": \"outbound>>>proxy>>>traffic>>>uplink\"", "\"value\"",
                       "\"value\": 1076771", "\"value\":\"12\"", "\"\""});
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = maker.Make(10);
    ASSERT_EQ(FromFound(text_scan::Search(namePattern, text), true), RegexSearch(name, text, {1}))
        << text;
    ASSERT_EQ(FromFound(text_scan::Search(valuePattern, text), true), RegexSearch(value, text, {1}))
        << text;
  }
}

// Case folding maps only ASCII letters.
TEST(TextScanTest, CaseInsensitiveKeysFoldAsciiOnly) {
  const KeyPattern panelHost("\"panelHost\"", ValueForm::kQuotedText, true);
  EXPECT_EQ(text_scan::Search(panelHost, R"({"PANELHOST": "a"})").group, "a");
  EXPECT_EQ(text_scan::Search(panelHost, R"({"pAnElHoSt":"b"})").group, "b");
  // A non-ASCII byte sequence in place of the last letter must not fold to it.
  EXPECT_FALSE(text_scan::Search(panelHost, "{\"panelHos\xC5\xA3\": \"c\"}"));
  const KeyPattern exact("\"panelHost\"", ValueForm::kQuotedText);
  // Without the third argument, the key is matched case-sensitively.
  EXPECT_FALSE(text_scan::Search(exact, R"({"PANELHOST": "a"})"));
}

// Texts where a backtracking matcher or a naive rescan per anchor would
// crash or take quadratic time: one huge span, and anchors everywhere.
TEST(TextScanTest, LargeAdversarialTextsFinishWithTheRightAnswer) {
  const KeyPattern tag("\"tag\"", {"in_proxy", "socks-in", "socks"});
  const KeyPattern port("\"port\"", ValueForm::kDigits);
  // One 16 MiB gap between head and tail. A recursive regex would overflow the stack here; the
  // scanner must still reach the port.
  const std::string farPort = "{\"tag\": \"socks\"" + std::string(k16MiB, ' ') + "\"port\": 1080}";
  const text_scan::FoundPair far =
      text_scan::SearchFollowedBy(farPort, tag, text_scan::kUnbounded, port);
  ASSERT_TRUE(far);
  EXPECT_EQ(far.tail.group, "1080");

  // Heads everywhere and no port at all. Rescanning forward from each head would be quadratic.
  const std::string manyHeads = Repeat("\"tag\":\"socks\",", k16MiB);
  EXPECT_FALSE(text_scan::SearchFollowedBy(manyHeads, tag, text_scan::kUnbounded, port));

  const KeyPattern outbounds("\"outbounds\"", ValueForm::kNone);
  const KeyPattern address("\"address\"", ValueForm::kQuotedText);
  // Each "address":" is followed by a quote, so [^"]+ fails on it. Only the last one, followed by
  // x", matches, and its "outbounds" lies within the 2000 bound.
  const std::string manyAddresses = Repeat("\"outbounds\"\"address\":\"", k16MiB) + "x\"";
  const text_scan::FoundPair last =
      text_scan::SearchFollowedBy(manyAddresses, outbounds, 2000, address);
  ASSERT_TRUE(last);
  EXPECT_EQ(last.tail.group, "x");

  const KeyPattern subnets("\"bypassSubnets\"", ValueForm::kBracketed, true);
  // Brackets open repeatedly and never close, so kBracketed finds nothing.
  EXPECT_FALSE(text_scan::Search(subnets, Repeat("\"bypassSubnets\":[", k16MiB)));

  const KeyPattern name("\"name\"", ValueForm::kQuotedText);
  // The quoted value never closes, so there is no match.
  EXPECT_FALSE(text_scan::Search(name, "\"name\":\"" + std::string(k16MiB, 'n')));

  // Quotes alone form no run, since each run needs a byte that is not a quote.
  const std::string quotes(k16MiB, '"');
  EXPECT_TRUE(text_scan::QuotedRuns(quotes).empty());
  // Every address lacks its fourth octet and closing quote.
  EXPECT_FALSE(text_scan::FindQuotedIPv4(Repeat("\"1.1.1.", k16MiB), 0));
}

}  // namespace
