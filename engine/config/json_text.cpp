/*
 * Implements the byte-level JSON helpers. Scans find string literals by jumping between quotes
 * with StringEnd, skip comments with CommentEnd where needed, and count brackets only outside
 * both. The position helpers return npos when the text ends before the structure closes; the shown
 * callers then change nothing. InsertFirstEntry and EscapeStringContent build new text from those
 * positions and from raw values.
 */
#include "engine/config/json_text.h"

#include <cstdio>

namespace norvane {

namespace json_text {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the escape sequence that the backslash at `pos` starts, 0 when
// it starts none.
std::size_t EscapeLength(std::string_view text, std::size_t pos) {
  // A backslash as the last byte starts no escape.
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      if (pos + 6 > text.size()) return 0;
      for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        if (!IsHexDigit(text[i])) return 0;
      }
      return 6;
    default:
      return 0;
  }
}

}  // namespace

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

bool StartsLikeJson(std::string_view text) {
  const std::size_t first = SkipBlanks(text, 0);
  return first < text.size() && (text[first] == '{' || text[first] == '[');
}

// One past the comment that starts at `pos`; `pos` itself when none does.
std::size_t CommentEnd(std::string_view text, std::size_t pos) {
  // A lone '/', or a '/' as the last byte, starts no comment.
  if (pos + 1 >= text.size() || text[pos] != '/') return pos;
  if (text[pos + 1] == '/') {
    // A line comment includes its line feed; one without a line feed runs to the end of the text.
    const std::size_t end = text.find('\n', pos + 2);
    return end == npos ? text.size() : end + 1;
  }
  if (text[pos + 1] == '*') {
    const std::size_t end = text.find("*/", pos + 2);
    return end == npos ? text.size() : end + 2;
  }
  return pos;
}

std::size_t SkipBlanksAndComments(std::string_view text, std::size_t pos) {
  // Loops because blanks and comments can alternate, as in a comment, then blank lines, then
  // another comment.
  while (true) {
    pos = SkipBlanks(text, pos);
    const std::size_t end = CommentEnd(text, pos);
    if (end == pos) return pos;
    pos = end;
  }
}

bool IsOutsideStrings(std::string_view text, std::size_t pos) {
  // Every literal from the start of the text is walked, so each call costs time linear in pos.
  std::size_t i = 0;
  while (true) {
    const std::size_t open = text.find('"', i);
    // A quote at pos itself counts as outside, which lets a key's opening quote pass.
    if (open == npos || open >= pos) return true;
    const std::size_t end = StringEnd(text, open);
    // pos between a literal's quotes, or after an unclosed quote, is inside. An end equal to pos
    // means pos is just past the closing quote, which is outside.
    if (end == npos || end > pos) return false;
    i = end;
  }
}

std::size_t FindOutsideStrings(std::string_view text, char byte, std::size_t from, std::size_t to) {
  const std::size_t limit = to < text.size() ? to : text.size();
  // Scanning starts at 0 even when from is larger, so the literal boundaries before from are
  // known.
  std::size_t i = 0;
  while (i < limit) {
    std::size_t open = text.find('"', i);
    if (open == npos || open > limit) open = limit;
    // Only the bytes between literals that lie at or past from are compared.
    for (std::size_t p = i > from ? i : from; p < open; ++p) {
      if (text[p] == byte) return p;
    }
    if (open == limit) return npos;
    i = StringEnd(text, open);
    if (i == npos) return npos;
  }
  return npos;
}

// A quote inside a literal is escaped when an odd run of backslashes stands
// right before it, so the scan can jump from quote to quote.
std::size_t StringEnd(std::string_view text, std::size_t quote) {
  for (std::size_t close = text.find('"', quote + 1); close != npos;
       close = text.find('"', close + 1)) {
    std::size_t backslashes = 0;
    while (close - backslashes > quote + 1 && text[close - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return close + 1;
  }
  return npos;
}

std::size_t ContainerEnd(std::string_view text, std::size_t open) {
  // Depth is unsigned, but the first byte is the opening bracket, so it is at least 1 before any
  // closer is seen.
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = StringEnd(text, i);
      if (end == npos) return npos;
      // Minus one because the loop's increment then lands just past the literal.
      i = end - 1;
    } else if (const std::size_t comment = CommentEnd(text, i); comment != i) {
      i = comment - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return npos;
}

std::size_t ValueEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return npos;
  const char first = text[pos];
  if (first == '"') return StringEnd(text, pos);
  if (first == '[' || first == '{') return ContainerEnd(text, pos);
  std::size_t end = pos;
  // A bare scalar such as true or 12 ends at the first blank, separator, colon or '/', so a
  // comment right after it is not swallowed.
  while (end < text.size() && !IsBlank(text[end]) && text[end] != ',' && text[end] != ']' &&
         text[end] != '}' && text[end] != ':' && text[end] != '/') {
    ++end;
  }
  // An empty run cannot be a value, for example when pos is at a ','.
  return end == pos ? npos : end;
}

void InsertFirstEntry(std::string& text, std::size_t open, std::string_view entry) {
  // text[open] must be '[' or '{'; any byte other than '[' is treated as '{'.
  const char closer = text[open] == '[' ? ']' : '}';
  const std::size_t next = SkipBlanks(text, open + 1);
  const std::size_t comma = entry.rfind(',');
  if (next >= text.size() || text[next] != closer || comma == std::string_view::npos) {
    text.insert(open + 1, entry);
    return;
  }
  // The tail after the last comma goes in first and the head goes in front of it, so only the
  // comma is dropped. For example, entry 1, plus a line feed turns [] into [1, a line feed and ].
  text.insert(open + 1, entry.substr(comma + 1));
  text.insert(open + 1, entry.substr(0, comma));
}

std::string EscapeStringContent(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\') {
      const std::size_t length = EscapeLength(raw, i);
      // A backslash that starts no valid escape, including one cut off at the end, is doubled so
      // it reads as itself: a\qb becomes a\\qb.
      if (length == 0) {
        out += "\\\\";
      } else {
        out.append(raw.substr(i, length));
        i += length - 1;
      }
    } else if (c == '"') {
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace json_text

}  // namespace norvane
