/*
 * Checks the json_text helpers that edit configuration text without parsing it: string escaping,
 * searches that skip string literals, finding where a value ends, and adding a first entry to a
 * container.
 */
#include "engine/config/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/config/config_text_support.h"

using namespace norvane;

namespace {

TEST(JsonTextTest, EscapingKeepsValidContentAndRepairsTheRest) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"vpn.example.net", "vpn.example.net"},
      {R"(a\"b\\c\/d\n\t\u00e9)", R"(a\"b\\c\/d\n\t\u00e9)"},
      {"cut\\", "cut\\\\"},
      {R"(C:\Windows\x.exe)", R"(C:\\Windows\\x.exe)"},
      {R"(\u12)", R"(\\u12)"},
      {"quote\"inside", "quote\\\"inside"},
      {"line\nfeed\x01", "line\\u000afeed\\u0001"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text::EscapeStringContent(c.raw), c.escaped) << c.raw;
    EXPECT_TRUE(norvane::test::IsValidJson("\"" + json_text::EscapeStringContent(c.raw) + "\""))
        << c.raw;
  }
}

TEST(JsonTextTest, StringStateIsReadFromTheStart) {
  const std::string text = R"({"a": "x{[\"]", "b": [1]})";
  // The [ and { inside the string are skipped, and the fourth argument ends the search before the
  // given position.
  EXPECT_EQ(json_text::FindOutsideStrings(text, '[', 0), text.find("[1]"));
  EXPECT_EQ(json_text::FindOutsideStrings(text, '{', 1), json_text::npos);
  EXPECT_EQ(json_text::FindOutsideStrings(text, '[', 0, text.find("[1]")), json_text::npos);
  EXPECT_TRUE(json_text::IsOutsideStrings(text, text.find("\"b\"")));
  EXPECT_FALSE(json_text::IsOutsideStrings(text, text.find("\\\"")));
}

TEST(JsonTextTest, ValueEndsHonourStringsAndNesting) {
  const std::string text = R"({"k": [{"s": "]}"}, [2]], "n": -1.5e3, "t": true})";
  // ValueEnd gives the position just past an object, array or number. It returns npos for an
  // unterminated string, unclosed containers or a position that holds no value.
  EXPECT_EQ(json_text::ValueEnd(text, 0), text.size());
  const std::size_t array = text.find('[');
  EXPECT_EQ(text.substr(array, json_text::ValueEnd(text, array) - array), R"([{"s": "]}"}, [2]])");
  const std::size_t number = text.find("-1");
  EXPECT_EQ(text.substr(number, json_text::ValueEnd(text, number) - number), "-1.5e3");
  EXPECT_EQ(json_text::ValueEnd(R"(["unterminated)", 0), json_text::npos);
  EXPECT_EQ(json_text::ValueEnd("[[[", 0), json_text::npos);
  EXPECT_EQ(json_text::ValueEnd(",", 0), json_text::npos);
}

// The entry goes right after the opener. In a container holding only whitespace, its trailing
// comma is dropped, while what followed the comma and the original whitespace stay.
TEST(JsonTextTest, FirstEntryLosesItsCommaOnlyInAnEmptyContainer) {
  struct Case {
    std::string text;
    std::string entry;
    std::string result;
  };
  const Case cases[] = {
      {"{}", "\"a\": 1,", "{\"a\": 1}"},
      {"{ \n}", "\"a\": 1,", "{\"a\": 1 \n}"},
      {"{\"b\": 2}", "\"a\": 1,", "{\"a\": 1,\"b\": 2}"},
      {"[\t]", "{},\n", "[{}\n\t]"},
      {"[3]", "{},\n", "[{},\n3]"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    json_text::InsertFirstEntry(text, 0, c.entry);
    EXPECT_EQ(text, c.result) << c.text;
    EXPECT_TRUE(norvane::test::IsValidJson(text)) << text;
  }
}

}  // namespace
