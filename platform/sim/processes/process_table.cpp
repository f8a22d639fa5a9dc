/*
 * Keeps the simulated machine's process rows as text and looks them up. EncodeBody writes each row
 * as one "process" record line through RecordWriter. DecodeBody reads them back through
 * DecodeRecordList, with DecodeRow filling each row and marking any field whose value it refuses
 * as bad. SweepDeadOwners drops rows that no live process needs any more. Find and FindRunning
 * return pointers into rows. OwnRow adds the caller's own row the first time it is needed, taking
 * its parent from the Linux parent process, its image from /proc/self/exe and its identity from an
 * environment variable.
 */
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "machine/record_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "process_rows.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

// IdentityFromEnvironment reads the caller's account from this variable; when it is unset or
// ParseIdentity refuses it, the caller runs as kStandardUser.
constexpr char kAccountVariable[] = "NORVANE_SIM_ACCOUNT";

// Rows are written with this record kind, and DecodeBody hands the same kind to DecodeRecordList,
// so both sides agree on it.
constexpr char kRowKind[] = "process";

// "PID/START,PID/START", "-" for none.
std::string FormatOwners(const std::vector<Owner>& owners) {
  std::string text;
  // The comma goes in only once text already holds an owner, so one owner gives no comma and three
  // owners give two.
  for (const Owner& owner : owners) text += (text.empty() ? "" : ",") + FormatOwner(owner);
  return text.empty() ? "-" : text;
}

// Reverses FormatOwners. "-" gives an empty list; anything else is split at commas and every piece
// must parse as an owner, so one bad piece refuses the whole text. An empty string is not "-" and
// goes to ParseOwner as a single piece.
std::optional<std::vector<Owner>> ParseOwners(std::string_view text) {
  std::vector<Owner> owners;
  if (text == "-") return owners;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::optional<Owner> owner = ParseOwner(text.substr(0, comma));
    if (!owner) return std::nullopt;
    owners.push_back(*owner);
    // The last piece has no comma after it: find gave npos, so substr(0, npos) above already took
    // the rest of the text.
    if (comma == std::string_view::npos) return owners;
    text.remove_prefix(comma + 1);
  }
}

// Writes one line per row. An empty terminateCode is written as "-", which ParseTerminateCode
// reads back as an empty inner optional, so "no code" survives the round trip.
std::string EncodeRow(const ProcessRow& row) {
  record_text::RecordWriter writer(kRowKind);
  writer.Text("id", FormatOwner(row.process))
      .Text("parent", FormatOwner(row.parent))
      .Text("identity", FormatIdentity(row.identity))
      .Flag("running", row.running)
      .Number("exit", row.exitCode)
      .Text("terminate", row.terminateCode ? std::to_string(*row.terminateCode) : "-")
      .Text("holders", FormatOwners(row.holders))
      .List("jobs", row.jobs)
      .Text("image", Utf8FromWide(row.image));
  return writer.Line();
}

// A field that its own parser reads; a value it refuses marks the field bad.
template <class Value, class Parse>
void ReadParsed(record_text::RecordReader& reader, std::string_view key, Value* value,
                Parse parse) {
  // A key missing from the line leaves *value as it was, so the row keeps its default for that
  // field and nothing is marked bad.
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  const auto parsed = parse(*text);
  if (parsed) {
    *value = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

// The result is a nested optional. An empty outer value means the text is refused; an empty inner
// value means "-", no terminate code. For example, "7" gives 7, "-" gives no code, and "7x" is
// refused because from_chars stops before the end.
std::optional<std::optional<std::uint32_t>> ParseTerminateCode(std::string_view text) {
  if (text == "-") return std::optional<std::uint32_t>();
  std::uint32_t code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  // Checking that end reached the end of the text rejects trailing characters, and the errc check
  // rejects empty text and values that overflow 32 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

// Fields are found by key, so their order here need not match EncodeRow.
void DecodeRow(record_text::RecordReader& reader, ProcessRow* row) {
  ReadParsed(reader, "id", &row->process, ParseOwner);
  ReadParsed(reader, "parent", &row->parent, ParseOwner);
  ReadParsed(reader, "identity", &row->identity, ParseIdentity);
  reader.Flag("running", &row->running);
  reader.Number("exit", &row->exitCode);
  ReadParsed(reader, "terminate", &row->terminateCode, ParseTerminateCode);
  std::string holders;
  reader.Text("holders", &holders);
  // Holders are not read through ReadParsed; the text is read first and then parsed, and a refused
  // list marks "holders" bad while the row keeps its old holders.
  if (const std::optional<std::vector<Owner>> owners = ParseOwners(holders)) {
    row->holders = *owners;
  } else {
    reader.MarkBad("holders");
  }
  reader.List("jobs", &row->jobs);
  std::string image;
  reader.Text("image", &image);
  // The image is kept as UTF-8 on the line and as a wide string in memory.
  row->image = WideFromUtf8(image);
}

// A failure to read the link gives an empty image rather than an error, so OwnRow still adds the
// row.
std::wstring OwnExecutableImage() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::wstring() : WindowsPathOf(self);
}

}  // namespace

// Each EncodeRow call returns its own complete line, so the body is just those lines joined in row
// order.
std::string ProcessTable::EncodeBody() const {
  std::string body;
  for (const ProcessRow& row : rows) body += EncodeRow(row);
  return body;
}

// Hands the whole job to DecodeRecordList with this file's row kind and DecodeRow; its result and
// error text come back unchanged.
bool ProcessTable::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, kRowKind, &rows, DecodeRow, error);
}

// A row stays while its process is alive. For a dead process, the dead holders are removed first,
// and the row itself goes only when no holder is left. For example, a dead process held by one
// live owner and one dead owner loses the dead holder and keeps its row. The result is true if
// either kind of removal happened.
bool ProcessTable::SweepDeadOwners() {
  bool swept = false;
  std::erase_if(rows, [&](ProcessRow& row) {
    if (IsAlive(row.process)) return false;
    if (std::erase_if(row.holders, [](const Owner& holder) { return !IsAlive(holder); }) > 0) {
      swept = true;
    }
    if (!row.holders.empty()) return false;
    swept = true;
    return true;
  });
  return swept;
}

// Compares the whole Owner, not just the pid, unlike FindRunning.
ProcessRow* ProcessTable::Find(const Owner& process) {
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const ProcessRow& row) { return row.process == process; });
  return found == rows.end() ? nullptr : &*found;
}

// Matches on pid alone but only counts a row whose process is still alive, and returns the first
// such row in table order.
ProcessRow* ProcessTable::FindRunning(std::uint32_t pid) {
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& row) {
    return row.process.pid == pid && IsAlive(row.process);
  });
  return found == rows.end() ? nullptr : &*found;
}

namespace detail {

Identity IdentityFromEnvironment() {
  const char* account = std::getenv(kAccountVariable);
  const std::optional<Identity> named = account != nullptr ? ParseIdentity(account) : std::nullopt;
  return named.value_or(kStandardUser);
}

// Returns the caller's existing row, or adds one and returns it. The reference points into
// table.rows.
ProcessRow& OwnRow(ProcessTable& table) {
  const Owner self = CurrentOwner();
  if (ProcessRow* row = table.Find(self)) return *row;
  ProcessRow row;
  row.process = self;
  const std::optional<LinuxProcessState> parent =
      ReadLinuxProcessState(static_cast<std::uint32_t>(::getppid()));
  // When the parent's state cannot be read, the row's parent keeps its default value.
  if (parent) row.parent = parent->owner;
  row.image = OwnExecutableImage();
  row.identity = IdentityFromEnvironment();
  table.rows.push_back(std::move(row));
  // push_back put the new row last, so back() is the row just added.
  return table.rows.back();
}

}  // namespace detail

}  // namespace platform::sim
