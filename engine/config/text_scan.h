// Searches over configuration text with the meaning of the ECMAScript regular
// expressions that describe them, but without std::regex: libstdc++'s matcher
// recurses once per character a match spans and overflows the stack on large
// texts. Every search here is a forward scan from literal anchors, linear in
// the text, with no recursion and no allocation that grows with the text
// beyond the results themselves.
//
// Semantics kept from the expressions: leftmost match, greedy runs, lazy and
// bounded gaps, \s as space, \t, \n, \v, \f and \r, \d as 0-9, [^"] and
// [^\]] matching line ends, and case-insensitive keys folding ASCII letters
// only (std::regex::icase in the "C" locale).
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

namespace text_scan {

inline constexpr std::size_t npos = std::string_view::npos;

bool IsRegexSpace(char c);
bool IsDigit(char c);
std::size_t SkipRegexSpaces(std::string_view text, std::size_t pos);

// A fixed byte string, found with Horspool's skip table.
class Literal {
 public:
  explicit Literal(std::string_view bytes, bool ignoreCase = false);

  std::size_t size() const { return bytes_.size(); }
  bool At(std::string_view text, std::size_t pos) const;
  // First start at or after `from`; npos when there is none.
  std::size_t Find(std::string_view text, std::size_t from = 0) const;

 private:
  bool SameByte(char a, char b) const;

  std::string bytes_;
  bool ignoreCase_;
  std::array<std::size_t, 256> shift_{};
};

// One match: [begin, end) in the searched text, and capture group 1.
struct Found {
  std::size_t begin = npos;
  std::size_t end = npos;
  std::string_view group;

  explicit operator bool() const { return begin != npos; }
};

// The element every configuration pattern is made of: a quoted key, alone or
// followed by \s*:\s* and a value of one of these forms.
enum class ValueForm {
  kNone,        // the key alone
  kQuotedText,  // "([^"]+)"
  kDigits,      // (\d+)
  kBracketed,   // \[([^\]]*)\]
  kQuotedWord,  // "(?:w1|w2|...)", tried in the order given; no capture
};

class KeyPattern {
 public:
  KeyPattern(std::string_view quotedKey, ValueForm form, bool ignoreCase = false);
  KeyPattern(std::string_view quotedKey, std::vector<std::string> words);

  const Literal& key() const { return key_; }
  ValueForm form() const { return form_; }
  const std::vector<std::string>& words() const { return words_; }
  bool ignoreCase() const { return ignoreCase_; }

 private:
  Literal key_;
  ValueForm form_;
  bool ignoreCase_;
  std::vector<std::string> words_;
};

// Finds the next position of one byte; answers for positions that only move
// forward come from the previous answer, so scans that keep asking for the
// same terminator stay linear.
class ByteFinder {
 public:
  ByteFinder(std::string_view text, char byte) : text_(text), byte_(byte) {}
  std::size_t From(std::size_t pos);

 private:
  std::string_view text_;
  char byte_;
  std::size_t askedFrom_ = npos;
  std::size_t answer_ = npos;
};

// Successive leftmost matches of one pattern in one text.
class KeySearch {
 public:
  KeySearch(const KeyPattern& pattern, std::string_view text);

  // The leftmost match that begins at or after `from`.
  Found First(std::size_t from);
  // The match that begins exactly at `pos`, if any.
  Found At(std::size_t pos);

 private:
  const KeyPattern& pattern_;
  std::string_view text_;
  ByteFinder quote_;
  ByteFinder closingBracket_;
};

// Leftmost match of one pattern in the whole text.
Found Search(const KeyPattern& pattern, std::string_view text);

// Every non-overlapping match, left to right, replaced by `replacement`; the
// result has room for `spareCapacity` more bytes, for edits that follow.
std::string ReplaceAll(std::string_view text, const KeyPattern& pattern,
                       std::string_view replacement, std::size_t spareCapacity = 0);

inline constexpr std::size_t kUnbounded = npos;

struct FoundPair {
  Found head;
  Found tail;

  explicit operator bool() const { return static_cast<bool>(head); }
};

// Leftmost match of `head[\s\S]{0,maxGap}?tail` (maxGap kUnbounded for
// `head[\s\S]*?tail`): the first head that has a tail beginning at most
// maxGap bytes after its end, with the nearest such tail.
FoundPair SearchFollowedBy(std::string_view text, const KeyPattern& head, std::size_t maxGap,
                           const KeyPattern& tail);

// Group 1 of each match of `"([^"]+)"`, left to right.
std::vector<std::string_view> QuotedRuns(std::string_view text);

// Group 1 of each match of `(\d{1,maxDigits})`, left to right.
std::vector<std::string_view> DigitRuns(std::string_view text, std::size_t maxDigits);

// Whole-text match of `^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$`.
bool IsIPv4Literal(std::string_view text);

// Leftmost match of `"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})"` at or after `from`.
Found FindQuotedIPv4(std::string_view text, std::size_t from);

// The whole text read as a decimal T; none when it is no number or does not
// fit T (where std::stoi and its kin would throw).
template <typename T>
std::optional<T> WholeNumber(std::string_view digits) {
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace text_scan

}  // namespace norvane
