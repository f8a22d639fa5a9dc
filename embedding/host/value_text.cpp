/*
 * Turns EncodableValues into JSON-like text and reads such text back. ValueText writes values
 * recursively. Parser reads by recursive descent over a string_view, with one cursor that only
 * moves forward: Whole calls Value, and Value hands off to String, List or Map, each of which
 * skips blanks before its tokens. Whole accepts text only if it is exactly one value, optionally
 * followed by blanks. Integers come back as 32-bit values when they fit and as 64-bit values
 * otherwise, and there is no syntax for fractions.
 */
#include "value_text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace host {

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The viewed text must outlive the parser. A failed parse leaves at_ wherever it stopped, and
// callers only give up after that.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<flutter::EncodableValue> Whole() {
    std::optional<flutter::EncodableValue> value = Value();
    Blanks();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Only spaces and tabs count as blanks, so "1\n" is rejected.
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Matches a prefix only: "nullx" reads null here, and the leftover "x" then makes Whole or the
  // enclosing list or map fail.
  bool Word(std::string_view word) {
    Blanks();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char escaped = text_[at_++];
      switch (escaped) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (at_ + 4 > text_.size() ||
              std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16).ptr !=
                  text_.data() + at_ + 4 ||
              code > 0x7f) {
            return std::nullopt;
          }
          out += static_cast<char>(code);
          at_ += 4;
          break;
        }
        default:
          out += escaped;
      }
    }
    return std::nullopt;
  }

  // Any value that is not a string, word, list or map is read as a decimal int64. from_chars takes
  // a leading '-' but not a '+', and "1.5" reads as 1 and then fails on the '.'. A number too
  // large for int64 is rejected. 2147483647 becomes an int32 and 2147483648 an int64.
  std::optional<flutter::EncodableValue> Value() {
    Blanks();
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return flutter::EncodableValue(*text);
    }
    if (Word("null")) return flutter::EncodableValue();
    if (Word("true")) return flutter::EncodableValue(true);
    if (Word("false")) return flutter::EncodableValue(false);
    if (Take('[')) return List();
    if (Take('{')) return Map();
    std::int64_t number = 0;
    const auto parsed = std::from_chars(text_.data() + at_, text_.data() + text_.size(), number);
    if (parsed.ec != std::errc()) return std::nullopt;
    at_ = static_cast<std::size_t>(parsed.ptr - text_.data());
    if (number >= INT32_MIN && number <= INT32_MAX) {
      return flutter::EncodableValue(static_cast<int32_t>(number));
    }
    return flutter::EncodableValue(number);
  }

  // "[]" gives an empty list, and a trailing comma as in "[1,]" fails because Value cannot read
  // ']'.
  std::optional<flutter::EncodableValue> List() {
    flutter::EncodableList list;
    if (Take(']')) return flutter::EncodableValue(list);
    do {
      std::optional<flutter::EncodableValue> element = Value();
      if (!element) return std::nullopt;
      list.push_back(std::move(*element));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return flutter::EncodableValue(list);
  }

  // Keys may be any value, not only strings. When a key appears twice, the later entry replaces
  // the earlier one.
  std::optional<flutter::EncodableValue> Map() {
    flutter::EncodableMap map;
    if (Take('}')) return flutter::EncodableValue(map);
    do {
      std::optional<flutter::EncodableValue> key = Value();
      if (!key || !Take(':')) return std::nullopt;
      std::optional<flutter::EncodableValue> entry = Value();
      if (!entry) return std::nullopt;
      map[std::move(*key)] = std::move(*entry);
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return flutter::EncodableValue(map);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Doubles are written with std::to_string, so 1.5 becomes "1.500000", which the parser rejects.
// Map entries follow EncodableValueLess order, so int32 keys come before string keys. Typed lists
// are written only as a placeholder string.
std::string ValueText(const flutter::EncodableValue& value) {
  if (value.IsNull()) return "null";
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::get_if<double>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return Quoted(*text);
  if (const auto* list = std::get_if<flutter::EncodableList>(&value)) {
    std::string out = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ",";
      out += ValueText((*list)[i]);
    }
    return out + "]";
  }
  if (const auto* map = std::get_if<flutter::EncodableMap>(&value)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, entry] : *map) {
      if (!first) out += ",";
      first = false;
      out += ValueText(key) + ":" + ValueText(entry);
    }
    return out + "}";
  }
  return "\"<typed list>\"";
}

// The parse fails on any text left over after the value, other than blanks.
std::optional<flutter::EncodableValue> ParseValueText(std::string_view text) {
  return Parser(text).Whole();
}

}  // namespace host
