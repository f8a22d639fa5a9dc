/*
 * ParseStatsText turns v2ctl's protobuf text answer into Counters, and FormatStatsJson prints them
 * as Xray's indented JSON. TextFormatReader is a forward-only cursor: each read first skips
 * whitespace and fails at the first token it cannot take, and ParseStatsText then gives up on the
 * whole answer. ParseStatsText expects a "stat" identifier and an optional colon for each entry,
 * then lets ReadCounter fill the fields between angle brackets. Counters are appended in the order
 * printed. FormatStatsJson escapes names through JsonString, and StatsStyle decides between
 * numeric and quoted values.
 */
#include "tests/tools/xray_adapter/stats_text.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace xray_adapter {
namespace {

// The reader holds a string_view, so the text handed to it must outlive the reader.
class TextFormatReader {
 public:
  explicit TextFormatReader(std::string_view text) : text_(text) {}

  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }

  bool ReadIdentifier(std::string* identifier) {
    SkipBlanks();
    std::size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(Byte(pos_)) || text_[pos_] == '_')) ++pos_;
    *identifier = std::string(text_.substr(start, pos_ - start));
    return !identifier->empty();
  }

  bool TryConsume(char expected) {
    SkipBlanks();
    if (pos_ == text_.size() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  bool ReadInteger(std::int64_t* value) {
    SkipBlanks();
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    // An int64 overflow or a missing digit fails here and leaves pos_ where it was; from_chars
    // takes a leading minus sign but not a plus.
    auto [end, error] = std::from_chars(first, last, *value);
    if (error != std::errc()) return false;
    pos_ += static_cast<std::size_t>(end - first);
    return true;
  }

  // A double-quoted string with the C-style escapes protobuf text format uses.
  bool ReadString(std::string* value) {
    SkipBlanks();
    if (pos_ == text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    value->clear();
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        *value += c;
        continue;
      }
      // A backslash as the last character fails the string, since there is no escape letter after
      // it.
      if (pos_ == text_.size() || !ReadEscape(value)) return false;
    }
    return false;
  }

 private:
  unsigned char Byte(std::size_t at) const { return static_cast<unsigned char>(text_[at]); }

  void SkipBlanks() {
    while (pos_ < text_.size() && std::isspace(Byte(pos_))) ++pos_;
  }

  bool ReadEscape(std::string* value) {
    char c = text_[pos_++];
    switch (c) {
      case 'n':
        *value += '\n';
        return true;
      case 'r':
        *value += '\r';
        return true;
      case 't':
        *value += '\t';
        return true;
      case '"':
      case '\'':
      case '\\':
        *value += c;
        return true;
      case 'x':
        // Takes at most two hex digits and stops at the first non-digit, so "\x4g" yields byte 4
        // followed by a literal 'g'.
        return ReadCode(16, 2, value);
      default:
        if (c < '0' || c > '7') return false;
        // The first octal digit is put back so that ReadCode counts it among its three; "\101"
        // gives 65, which is 'A'.
        --pos_;
        return ReadCode(8, 3, value);
    }
  }

  bool ReadCode(int base, std::size_t maxDigits, std::string* value) {
    std::size_t digits = 0;
    unsigned code = 0;
    while (digits < maxDigits && pos_ < text_.size()) {
      int digit = DigitValue(text_[pos_], base);
      if (digit < 0) break;
      code = code * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      ++pos_;
      ++digits;
    }
    // "\777" adds up to 511, which does not fit in a byte and fails.
    if (digits == 0 || code > 0xFF) return false;
    *value += static_cast<char>(code);
    return true;
  }

  static int DigitValue(char c, int base) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // A digit value at or above the base is rejected, so '8' is not an octal digit.
    return digit < base ? digit : -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool ReadCounter(TextFormatReader& reader, Counter* counter) {
  if (!reader.TryConsume('<')) return false;
  std::string field;
  // Fields may come in any order, and a repeated field overwrites the earlier one. An unknown
  // field name leaves read false. A missing value field leaves the counter's value at zero.
  while (!reader.TryConsume('>')) {
    if (!reader.ReadIdentifier(&field) || !reader.TryConsume(':')) return false;
    bool read = false;
    if (field == "name") read = reader.ReadString(&counter->name);
    if (field == "value") read = reader.ReadInteger(&counter->value);
    if (!read) return false;
  }
  return true;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

bool ParseStatsText(std::string_view text, std::vector<Counter>* counters) {
  TextFormatReader reader(text);
  std::string field;
  while (!reader.AtEnd()) {
    if (!reader.ReadIdentifier(&field) || field != "stat") return false;
    // The colon is optional because protobuf text format accepts both "stat <" and "stat: <".
    reader.TryConsume(':');
    Counter counter;
    if (!ReadCounter(reader, &counter)) return false;
    counters->push_back(std::move(counter));
  }
  return true;
}

std::string FormatStatsJson(const std::vector<Counter>& counters, StatsStyle style) {
  // With no counters, the numbers style prints a bare "{}", while the quoted style still prints an
  // empty stat array.
  if (counters.empty()) return style == StatsStyle::kNumbers ? "{}\n" : "{\n    \"stat\": []\n}\n";
  std::string out = "{\n    \"stat\": [\n";
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const Counter& counter = counters[i];
    out += "        {\n            \"name\": " + JsonString(counter.name);
    std::string value = std::to_string(counter.value);
    if (style == StatsStyle::kQuotedStrings) {
      out += ",\n            \"value\": \"" + value + "\"";
    } else if (counter.value != 0) {
      out += ",\n            \"value\": " + value;
    }
    out += "\n        }";
    out += i + 1 < counters.size() ? ",\n" : "\n";
  }
  return out + "    ]\n}\n";
}

}  // namespace xray_adapter
