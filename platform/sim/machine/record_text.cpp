/*
 * Writes and reads one-line records of the form "kind key=value ...". In each value, control
 * bytes, space, '%', ',' and DEL are escaped as '%' followed by two uppercase hex digits.
 * RecordWriter appends fields in the order they are called. RecordReader::Parse splits a line into
 * a key map; each typed reader takes its field out of that map, and Finish reports the first
 * missing or bad field, or a field that no reader took. DecodeRecords runs this for each non-empty
 * line of a body.
 */
#include "record_text.h"

#include <charconv>

namespace platform::sim::record_text {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool NeedsEscape(unsigned char c) {
  return c <= ' ' || c == '%' || c == ',' || c == 0x7F;
}

// Bytes 0x80 and above pass through unchanged; for example, "a,b" becomes "a%2Cb".
std::string Escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      escaped += '%';
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' needs two hex digits after it, so a truncated "%4" gives nullopt, while "%41" is accepted.
// Lowercase digits are also accepted, though Escape writes only uppercase.
std::optional<std::string> Unescape(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      plain += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    plain += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return plain;
}

}  // namespace

RecordWriter::RecordWriter(std::string_view kind) : line_(kind) {}

RecordWriter& RecordWriter::Text(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += Escape(value);
  return *this;
}

// Decimal digits never need escaping, so the number is written as it is.
RecordWriter& RecordWriter::Number(std::string_view key, std::uint64_t value) {
  return Text(key, std::to_string(value));
}

RecordWriter& RecordWriter::Flag(std::string_view key, bool value) {
  return Text(key, value ? "yes" : "no");
}

// Each element is escaped on its own, so a ',' inside a value becomes %2C and cannot be read as
// the separator. An empty list writes "key=".
RecordWriter& RecordWriter::List(std::string_view key, const std::vector<std::string>& values) {
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ',';
    joined += Escape(value);
  }
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += joined;
  return *this;
}

std::string RecordWriter::Line() const {
  return line_ + "\n";
}

// The kind is the text before the first space. Each later token must hold an '=' that is not its
// first character. A double or trailing space gives an empty token, and a repeated key such as "k
// a=1 a=2" fails too.
bool RecordReader::Parse(std::string_view line) {
  line_ = line;
  fields_.clear();
  problem_.clear();
  std::size_t at = line.find(' ');
  kind_ = line.substr(0, at);
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = line.find(' ', start);
    const std::string_view token =
        line.substr(start, at == std::string_view::npos ? at : at - start);
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    if (!fields_
             .emplace(std::string(token.substr(0, equals)), std::string(token.substr(equals + 1)))
             .second) {
      return false;
    }
  }
  // The kind is empty when the line starts with a space.
  return !kind_.empty();
}

// Removing the field lets Finish find leftovers. Only the first problem is kept, so the reported
// message names the earliest failure.
std::optional<std::string> RecordReader::Take(std::string_view key) {
  const auto found = fields_.find(key);
  if (found == fields_.end()) {
    if (problem_.empty()) problem_ = "lacks the field " + std::string(key);
    return std::nullopt;
  }
  std::string value = std::move(found->second);
  fields_.erase(found);
  return value;
}

void RecordReader::MarkBad(std::string_view key) {
  if (problem_.empty()) problem_ = "has a bad field " + std::string(key);
}

void RecordReader::Text(std::string_view key, std::string* value) {
  const std::optional<std::string> raw = Take(key);
  if (!raw) return;
  const std::optional<std::string> plain = Unescape(*raw);
  if (plain) {
    *value = *plain;
  } else {
    MarkBad(key);
  }
}

// from_chars takes digits only, with no sign or space, and fails on overflow. An input like "12x"
// is marked bad because parsing stops before the end.
bool RecordReader::ReadNumber(std::string_view key, std::uint64_t* value) {
  const std::optional<std::string> raw = Take(key);
  if (!raw) return false;
  const auto [end, result] = std::from_chars(raw->data(), raw->data() + raw->size(), *value);
  if (raw->empty() || result != std::errc() || end != raw->data() + raw->size()) {
    MarkBad(key);
    return false;
  }
  return true;
}

// Only "yes" or "no" are accepted. On a missing or bad field, *value is left as it was.
void RecordReader::Flag(std::string_view key, bool* value) {
  const std::optional<std::string> raw = Take(key);
  if (!raw) return;
  if (*raw == "yes" || *raw == "no") {
    *value = *raw == "yes";
  } else {
    MarkBad(key);
  }
}

// An empty value gives an empty list. On a bad element, values keeps the elements decoded before
// it.
void RecordReader::List(std::string_view key, std::vector<std::string>* values) {
  const std::optional<std::string> raw = Take(key);
  if (!raw) return;
  values->clear();
  if (raw->empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = raw->find(',', start);
    const std::optional<std::string> plain = Unescape(
        std::string_view(*raw).substr(start, comma == std::string::npos ? comma : comma - start));
    if (!plain) {
      MarkBad(key);
      return;
    }
    values->push_back(*plain);
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

// When nothing was marked, any field still in the map is reported as unknown; only one such
// leftover is named.
bool RecordReader::Finish(std::string* error) const {
  std::string problem = problem_;
  if (problem.empty() && !fields_.empty())
    problem = "has an unknown field " + fields_.begin()->first;
  if (problem.empty()) return true;
  *error = "the " + kind_ + " record \"" + line_ + "\" " + problem;
  return false;
}

// The body is split at '\n', and its last line may lack one; empty lines are skipped. The one
// reader is reused, because Parse clears its fields and problem for each line.
bool DecodeRecords(std::string_view body, const std::function<bool(RecordReader&)>& decode,
                   std::string* error) {
  RecordReader reader;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!reader.Parse(line)) {
      *error = "malformed line \"" + std::string(line) + "\"";
      return false;
    }
    if (!decode(reader)) {
      *error = "unexpected record \"" + std::string(line) + "\"";
      return false;
    }
    if (!reader.Finish(error)) return false;
  }
  return true;
}

}  // namespace platform::sim::record_text
