// The text form of the machine's documents: one record per line, a kind word
// and then key=value fields separated by spaces, values escaped as %XX where
// they hold blanks, '%', ',', control characters or DEL, so that any text
// round-trips and `norvane-sim state network` stays readable:
//   adapter index=12 friendly=Wi-Fi%202 ipv4=192.168.1.23/24,10.0.0.5/8 ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim::record_text {

class RecordWriter {
 public:
  explicit RecordWriter(std::string_view kind);
  RecordWriter& Text(std::string_view key, std::string_view value);
  RecordWriter& Number(std::string_view key, std::uint64_t value);
  RecordWriter& Flag(std::string_view key, bool value);
  RecordWriter& List(std::string_view key, const std::vector<std::string>& values);
  // The line, with its line end.
  std::string Line() const;

 private:
  std::string line_;
};

// Reads one record's fields; every field must be read exactly once, and
// Finish reports what was missing, malformed or left over.
class RecordReader {
 public:
  // False when the line is not "kind key=value...".
  bool Parse(std::string_view line);
  const std::string& Kind() const { return kind_; }

  void Text(std::string_view key, std::string* value);
  template <class Unsigned>
  void Number(std::string_view key, Unsigned* value) {
    std::uint64_t wide = 0;
    if (ReadNumber(key, &wide)) *value = static_cast<Unsigned>(wide);
  }
  void Flag(std::string_view key, bool* value);
  void List(std::string_view key, std::vector<std::string>* values);
  // A field read with a parser of its own: false from it marks the field bad.
  std::optional<std::string> Take(std::string_view key);
  void MarkBad(std::string_view key);

  bool Finish(std::string* error) const;

 private:
  bool ReadNumber(std::string_view key, std::uint64_t* value);

  std::string line_;
  std::string kind_;
  std::map<std::string, std::string, std::less<>> fields_;
  std::string problem_;
};

// Decodes a document body, one record per non-empty line: decode takes the
// record by its kind, false for a kind it does not expect there, and reads
// its fields. The first line that is no record, that decode refuses or whose
// fields are not all read well ends the decoding, with *error naming it.
bool DecodeRecords(std::string_view body, const std::function<bool(RecordReader&)>& decode,
                   std::string* error);

// Reads the record into a new last element of records with
// decode(reader, &element); true.
template <class Record, class Decode>
bool AppendRecord(RecordReader& reader, std::vector<Record>* records, Decode decode) {
  decode(reader, &records->emplace_back());
  return true;
}

// Decodes a body of records of one kind into records, one element each.
template <class Record, class Decode>
bool DecodeRecordList(std::string_view body, std::string_view kind, std::vector<Record>* records,
                      Decode decode, std::string* error) {
  records->clear();
  return DecodeRecords(
      body,
      [&](RecordReader& reader) {
        return reader.Kind() == kind && AppendRecord(reader, records, decode);
      },
      error);
}

}  // namespace platform::sim::record_text
