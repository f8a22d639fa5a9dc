/*
 * Checks a configuration that starts like JSON for a "log" object that names a log file or holds a
 * key beyond ASCII. Reader is a single-pass recursive-descent parser over the text. It walks the
 * root object and compares each key with "log", ignoring ASCII case. It descends only into that
 * object's members and skips every other value, which must still be well formed.
 * RefusalOfServiceConfig turns the result into a refusal message, or into an empty string when
 * nothing is refused.
 */
#include "service/log_settings.h"

#include <cstdint>
#include <string_view>

#include "engine/config/json_text.h"
#include "engine/unicode_text.h"

namespace norvane {

namespace {

constexpr char kLogFileRefused[] =
    "The configuration sends xray's log to a file (\"log\": \"access\" or \"error\"), which the "
    "tunnel service does not allow.";
// Go's JSON reader folds keys by Unicode's simple case folding ("acce\u017f\u017f"
// reads as "access"), which no list of spellings here keeps up with.
constexpr char kForeignLogKey[] =
    "The configuration's \"log\" object holds a key that is not plain ASCII, which the tunnel "
    "service does not allow.";
constexpr char kUnreadable[] =
    "The tunnel service could not read the configuration to check its log settings.";
// Deeper than any configuration needs.
constexpr int kMaxDepth = 256;

// The case folding covers ASCII only, so "LOG" matches "log" but non-ASCII look-alikes never do;
// IsAscii is what catches those.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, including UTF-8 bytes, stays as it
    // is.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A reader of JSON with xray's comments, that fails for anything else.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The root object, looking for log files and for keys under "log" beyond
  // ASCII; false when the text is not one.
  bool ReadRoot(bool* namesLogFile, bool* foreignKey) {
    Skip();
    // Every root key that spells "log" is checked, so a second "log" key cannot hide a file behind
    // a harmless first one.
    if (!ReadObject(0, [&](const std::string& key) {
          if (!SameIgnoringCase(key, "log")) return SkipValue(1);
          return ReadLog(namesLogFile, foreignKey);
        })) {
      return false;
    }
    Skip();
    // Anything after the root object other than whitespace or comments makes the text unreadable.
    return pos_ == text_.size();
  }

 private:
  template <class Member>
  bool ReadObject(int depth, Member member) {
    // The depth counts nesting: the root is 0 and the log object 1, so kMaxDepth bounds the
    // recursion and its stack use.
    if (depth > kMaxDepth || !Take('{')) return false;
    Skip();
    if (Take('}')) return true;
    for (;;) {
      std::string key;
      Skip();
      if (!ReadString(&key)) return false;
      Skip();
      if (!Take(':')) return false;
      Skip();
      // The callback must consume exactly one value and leave pos_ after it, ready for the ',' or
      // '}' check below.
      if (!member(key)) return false;
      Skip();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool ReadLog(bool* namesLogFile, bool* foreignKey) {
    // A "log" value that is not an object, such as null, cannot name a file, so it is only
    // skipped.
    if (Peek() != '{') return SkipValue(1);
    return ReadObject(1, [&](const std::string& key) {
      // Set for any key, whatever its value, since the ASCII comparison below cannot tell which
      // name a non-ASCII key folds to.
      if (!IsAscii(key)) *foreignKey = true;
      const bool file = SameIgnoringCase(key, "access") || SameIgnoringCase(key, "error");
      // An access or error value that is not a string, such as null or a number, is skipped and
      // does not count as a file.
      if (!file || Peek() != '"') return SkipValue(2);
      std::string value;
      if (!ReadString(&value)) return false;
      // Empty: the standard streams; "none": no log.
      if (!value.empty() && value != "none") *namesLogFile = true;
      return true;
    });
  }

  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    const char next = Peek();
    // Members of a skipped object are visited one level deeper, and their keys are ignored.
    if (next == '{')
      return ReadObject(depth, [&](const std::string&) { return SkipValue(depth + 1); });
    if (next == '[') return SkipArray(depth);
    if (next == '"') {
      std::string ignored;
      return ReadString(&ignored);
    }
    return SkipScalar();
  }

  bool SkipArray(int depth) {
    if (depth > kMaxDepth || !Take('[')) return false;
    Skip();
    if (Take(']')) return true;
    for (;;) {
      Skip();
      if (!SkipValue(depth + 1)) return false;
      Skip();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  // A number, true, false or null.
  bool SkipScalar() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Any run of these characters counts, so true, false, null, -1.5E3 and 2e-7 each pass as one
      // token; an empty run fails.
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' ||
                        c == '.' || c == 'E';
      if (!part) break;
      ++pos_;
    }
    return pos_ > start;
  }

  bool ReadString(std::string* out) {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          *out += escape;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!ReadHex(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            // low starts at 0 because ReadHex adds its digits to the value it is given.
            std::uint32_t low = 0;
            if (!ReadHex(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, *out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ReadHex(std::uint32_t* code) {
    // Fewer than four characters left fails the whole string.
    if (pos_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      *code = *code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Whitespace and xray's comments.
  void Skip() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        // A line comment also takes its newline; without a newline it runs to the end of the text.
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        // An unclosed block comment takes the rest of the text.
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // At the end of the text, '\0' matches nothing a caller looks for, so Take fails and SkipScalar
  // reads nothing.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string RefusalOfServiceConfig(const std::string& config) {
  // Text that does not start like JSON is not checked here and gets no refusal.
  if (!json_text::StartsLikeJson(config)) return {};
  bool namesLogFile = false;
  bool foreignKey = false;
  if (!Reader(config).ReadRoot(&namesLogFile, &foreignKey)) return kUnreadable;
  // When both are found, the log-file refusal is the one returned.
  if (namesLogFile) return kLogFileRefused;
  return foreignKey ? kForeignLogKey : std::string();
}

}  // namespace norvane
