/*
 * Implements the regex-free scanners: each KeyPattern key is found with a Horspool Literal, then
 * KeySearch::At checks the colon and the value form at that spot. Two ByteFinder caches serve the
 * closing quote and closing bracket, so repeated lookups over one text stay linear. Search,
 * ReplaceAll and SearchFollowedBy all drive KeySearch, while QuotedRuns, DigitRuns and the
 * dotted-quad helpers scan the text directly. Case folding touches ASCII letters only.
 */
#include "engine/config/text_scan.h"

#include <utility>

namespace norvane {

namespace text_scan {

namespace {

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// The needle is folded once here, so that later comparisons only need to fold the text byte.
std::string Folded(std::string_view bytes, bool ignoreCase) {
  std::string out(bytes);
  if (ignoreCase) {
    for (char& c : out) c = FoldAscii(c);
  }
  return out;
}

// `word` (already folded when ignoreCase) stands at `pos`.
bool WordAt(std::string_view text, std::size_t pos, std::string_view word, bool ignoreCase) {
  // The length test subtracts rather than adding pos + word.size(), so a huge pos cannot wrap
  // around.
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = ignoreCase ? FoldAscii(text[pos + i]) : text[pos + i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t SkipRegexSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsRegexSpace(text[pos])) ++pos;
  return pos;
}

Literal::Literal(std::string_view bytes, bool ignoreCase)
    : bytes_(Folded(bytes, ignoreCase)), ignoreCase_(ignoreCase) {
  const std::size_t m = bytes_.size();
  // Bytes absent from the needle jump its whole length; an empty needle gets 1 so a scan still
  // moves. The last needle byte is left out of the loop, so each entry is the distance from that
  // byte's last earlier occurrence to the end. For example, "ab" gives shift['a'] = 1 and 2 for
  // every other byte.
  shift_.fill(m == 0 ? 1 : m);
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const std::size_t distance = m - 1 - i;
    shift_[static_cast<unsigned char>(bytes_[i])] = distance;
    // Text bytes are looked up unfolded, so under ignoreCase the upper-case form needs the same
    // distance as the folded one.
    if (ignoreCase_) shift_[static_cast<unsigned char>(UpperAscii(bytes_[i]))] = distance;
  }
}

bool Literal::SameByte(char textByte, char needleByte) const {
  return (ignoreCase_ ? FoldAscii(textByte) : textByte) == needleByte;
}

bool Literal::At(std::string_view text, std::size_t pos) const {
  return WordAt(text, pos, bytes_, ignoreCase_);
}

std::size_t Literal::Find(std::string_view text, std::size_t from) const {
  const std::size_t m = bytes_.size();
  // This guard also keeps text.size() - m in the loop bound from underflowing.
  if (from > text.size() || text.size() - from < m) return npos;
  if (m == 0) return from;
  // Compares from the needle's last byte backward, then shifts by the text byte under that last
  // position. Tracing "ab" in "xxab": at pos 0, 'x' is no 'b', and shift['x'] = 2 lands on pos 2,
  // which matches.
  for (std::size_t pos = from; pos <= text.size() - m;
       pos += shift_[static_cast<unsigned char>(text[pos + m - 1])]) {
    std::size_t j = m - 1;
    while (SameByte(text[pos + j], bytes_[j])) {
      if (j == 0) return pos;
      --j;
    }
  }
  return npos;
}

KeyPattern::KeyPattern(std::string_view quotedKey, ValueForm form, bool ignoreCase)
    : key_(quotedKey, ignoreCase), form_(form), ignoreCase_(ignoreCase) {}

KeyPattern::KeyPattern(std::string_view quotedKey, std::vector<std::string> words)
    : key_(quotedKey),
      form_(ValueForm::kQuotedWord),
      ignoreCase_(false),
      words_(std::move(words)) {}

std::size_t ByteFinder::From(std::size_t pos) {
  // The cached answer holds while pos lies between the last asked position and the last answer,
  // since no byte can sit in that span. With asked 5 and answer 12, asking 9 returns 12 at once,
  // and asking 13 searches again.
  if (askedFrom_ != npos && pos >= askedFrom_ && (answer_ == npos || pos <= answer_)) {
    return answer_;
  }
  askedFrom_ = pos;
  answer_ = pos < text_.size() ? text_.find(byte_, pos) : npos;
  return answer_;
}

KeySearch::KeySearch(const KeyPattern& pattern, std::string_view text)
    : pattern_(pattern), text_(text), quote_(text, '"'), closingBracket_(text, ']') {}

Found KeySearch::At(std::size_t pos) {
  if (!pattern_.key().At(text_, pos)) return {};
  std::size_t p = pos + pattern_.key().size();
  if (pattern_.form() == ValueForm::kNone) return {pos, p, {}};
  p = SkipRegexSpaces(text_, p);
  if (p >= text_.size() || text_[p] != ':') return {};
  p = SkipRegexSpaces(text_, p + 1);
  if (p >= text_.size()) return {};
  switch (pattern_.form()) {
    case ValueForm::kQuotedText: {
      if (text_[p] != '"') return {};
      const std::size_t close = quote_.From(p + 1);
      // An empty "" is rejected, as the + in "([^"]+)" requires.
      if (close == npos || close == p + 1) return {};
      return {pos, close + 1, text_.substr(p + 1, close - p - 1)};
    }
    case ValueForm::kDigits: {
      std::size_t end = p;
      while (end < text_.size() && IsDigit(text_[end])) ++end;
      if (end == p) return {};
      return {pos, end, text_.substr(p, end - p)};
    }
    case ValueForm::kBracketed: {
      if (text_[p] != '[') return {};
      const std::size_t close = closingBracket_.From(p + 1);
      // The first ']' closes the value, matching [^\]]*, so a nested '[' is simply part of the
      // capture.
      if (close == npos) return {};
      return {pos, close + 1, text_.substr(p + 1, close - p - 1)};
    }
    case ValueForm::kQuotedWord: {
      if (text_[p] != '"') return {};
      for (const std::string& word : pattern_.words()) {
        // The closing quote must follow the word directly, so a word that is a prefix of the real
        // value does not match.
        const std::size_t close = p + 1 + word.size();
        if (close < text_.size() && text_[close] == '"' &&
            WordAt(text_, p + 1, word, pattern_.ignoreCase())) {
          return {pos, close + 1, {}};
        }
      }
      return {};
    }
    case ValueForm::kNone:
      break;
  }
  return {};
}

Found KeySearch::First(std::size_t from) {
  const Literal& key = pattern_.key();
  // Every occurrence of the key is tried in turn, restarting one byte later, so a key whose value
  // form fails does not hide a later good one.
  for (std::size_t pos = key.Find(text_, from); pos != npos; pos = key.Find(text_, pos + 1)) {
    const Found found = At(pos);
    if (found) return found;
  }
  return {};
}

Found Search(const KeyPattern& pattern, std::string_view text) {
  return KeySearch(pattern, text).First(0);
}

std::string ReplaceAll(std::string_view text, const KeyPattern& pattern,
                       std::string_view replacement, std::size_t spareCapacity) {
  KeySearch search(pattern, text);
  std::string out;
  out.reserve(text.size() + spareCapacity);
  std::size_t copied = 0;
  // Each search resumes at the previous match's end, which keeps the matches from overlapping; the
  // text between matches is copied unchanged.
  for (Found found = search.First(0); found; found = search.First(found.end)) {
    out.append(text.substr(copied, found.begin - copied));
    out.append(replacement);
    copied = found.end;
  }
  out.append(text.substr(copied));
  return out;
}

FoundPair SearchFollowedBy(std::string_view text, const KeyPattern& head, std::size_t maxGap,
                           const KeyPattern& tail) {
  KeySearch heads(head, text);
  KeySearch tails(tail, text);
  // The nearest tail at or after `askedFrom`, reused while head ends move
  // forward without passing it.
  std::size_t askedFrom = npos;
  Found nearestTail;
  // Heads are tried leftmost first. A head whose nearest tail lies too far does not stop the
  // search, because a later head may sit closer to a tail.
  for (Found h = heads.First(0); h; h = heads.First(h.begin + 1)) {
    const bool cached =
        askedFrom != npos && h.end >= askedFrom && (!nearestTail || h.end <= nearestTail.begin);
    if (!cached) {
      askedFrom = h.end;
      nearestTail = tails.First(h.end);
    }
    // The gap runs from the head's end to the tail's start: with maxGap 1000, a head ending at 100
    // and a tail starting at 1200 is rejected.
    if (nearestTail && (maxGap == kUnbounded || nearestTail.begin - h.end <= maxGap)) {
      return {h, nearestTail};
    }
  }
  return {};
}

std::vector<std::string_view> QuotedRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('"', pos);
    if (open == npos) break;
    const std::size_t close = text.find('"', open + 1);
    if (close == npos) break;
    // For a"""b"c" ... more simply, in a""b"c", the empty pair at 1 and 2 is skipped and the quote
    // at 2 then opens "b", as a leftmost regex match would.
    if (close == open + 1) {
      // "" is no match; the second quote may open the next one.
      pos = close;
      continue;
    }
    runs.push_back(text.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return runs;
}

std::vector<std::string_view> DigitRuns(std::string_view text, std::size_t maxDigits) {
  std::vector<std::string_view> runs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!IsDigit(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && end - pos < maxDigits && IsDigit(text[end])) ++end;
    runs.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return runs;
}

namespace {

// Length of `\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}` at `pos` followed by
// `terminator` (which is not counted); npos when it does not stand there.
std::size_t DottedQuadAt(std::string_view text, std::size_t pos, char terminator, bool atTextEnd) {
  std::size_t p = pos;
  for (int group = 0; group < 4; ++group) {
    std::size_t digits = 0;
    // Up to four digits are read so that a fourth one rejects the group; "1234.1.1.1" fails, as
    // \d{1,3} followed by '.' would.
    while (p < text.size() && digits < 4 && IsDigit(text[p])) {
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3) return npos;
    if (group < 3) {
      if (p >= text.size() || text[p] != '.') return npos;
      ++p;
    }
  }
  if (atTextEnd) return p == text.size() ? p - pos : npos;
  if (p >= text.size() || text[p] != terminator) return npos;
  return p - pos;
}

}  // namespace

bool IsIPv4Literal(std::string_view text) {
  return DottedQuadAt(text, 0, '\0', true) != npos;
}

Found FindQuotedIPv4(std::string_view text, std::size_t from) {
  if (from >= text.size()) return {};
  // Every quote is tried as an opener, including the closing quote of a previous string. The
  // result spans both quotes and captures only the address.
  for (std::size_t open = text.find('"', from); open != npos; open = text.find('"', open + 1)) {
    const std::size_t length = DottedQuadAt(text, open + 1, '"', false);
    if (length != npos) return {open, open + length + 2, text.substr(open + 1, length)};
  }
  return {};
}

}  // namespace text_scan

}  // namespace norvane
