#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "machine/record_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "process_rows.h"

namespace platform::sim {

namespace {

constexpr char kAccountVariable[] = "NORVANE_SIM_ACCOUNT";

// /proc/<pid>/stat fields, counted from the state (field 3), which follows
// the parenthesised command name.
constexpr std::size_t kStartTimeField = 22 - 3;
constexpr std::size_t kExitCodeField = 52 - 3;

constexpr char kRowKind[] = "process";

std::string EncodeRow(const ProcessRow& row) {
  record_text::RecordWriter writer(kRowKind);
  writer.Text("id", FormatOwner(row.process))
      .Text("parent", FormatOwner(row.parent))
      .Text("identity", FormatIdentity(row.identity))
      .Flag("running", row.running)
      .Number("exit", row.exitCode)
      .Text("terminate", row.terminateCode ? std::to_string(*row.terminateCode) : "-")
      .Text("image", Utf8FromWide(row.image));
  return writer.Line();
}

// A field that its own parser reads; a value it refuses marks the field bad.
template <class Value, class Parse>
void ReadParsed(record_text::RecordReader& reader, std::string_view key, Value* value,
                Parse parse) {
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  const auto parsed = parse(*text);
  if (parsed) {
    *value = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

std::optional<std::optional<std::uint32_t>> ParseTerminateCode(std::string_view text) {
  if (text == "-") return std::optional<std::uint32_t>();
  std::uint32_t code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

void DecodeRow(record_text::RecordReader& reader, ProcessRow* row) {
  ReadParsed(reader, "id", &row->process, ParseOwner);
  ReadParsed(reader, "parent", &row->parent, ParseOwner);
  ReadParsed(reader, "identity", &row->identity, ParseIdentity);
  reader.Flag("running", &row->running);
  reader.Number("exit", &row->exitCode);
  ReadParsed(reader, "terminate", &row->terminateCode, ParseTerminateCode);
  std::string image;
  reader.Text("image", &image);
  row->image = WideFromUtf8(image);
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return fields;
}

std::wstring OwnExecutableImage() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::wstring() : WindowsPathOf(self);
}

}  // namespace

std::string ProcessTable::EncodeBody() const {
  std::string body;
  for (const ProcessRow& row : rows) body += EncodeRow(row);
  return body;
}

bool ProcessTable::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, kRowKind, &rows, DecodeRow, error);
}

bool ProcessTable::SweepDeadOwners() {
  const auto parentRuns = [this](const ProcessRow& row) {
    return std::any_of(rows.begin(), rows.end(), [&](const ProcessRow& other) {
      return other.process == row.parent && IsAlive(other.process);
    });
  };
  std::vector<ProcessRow> kept;
  for (ProcessRow& row : rows) {
    if (IsAlive(row.process) || parentRuns(row)) kept.push_back(std::move(row));
  }
  const bool swept = kept.size() != rows.size();
  rows = std::move(kept);
  return swept;
}

ProcessRow* ProcessTable::Find(const Owner& process) {
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const ProcessRow& row) { return row.process == process; });
  return found == rows.end() ? nullptr : &*found;
}

ProcessRow* ProcessTable::FindRunning(std::uint32_t pid) {
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& row) {
    return row.process.pid == pid && IsAlive(row.process);
  });
  return found == rows.end() ? nullptr : &*found;
}

namespace detail {

std::optional<LinuxProcessState> ReadLinuxProcessState(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 > text.size()) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(std::string_view(text).substr(nameEnd + 2));
  if (fields.size() <= kExitCodeField) return std::nullopt;
  LinuxProcessState state;
  state.owner.pid = pid;
  const std::string_view startTime = fields[kStartTimeField];
  const auto [end, error] =
      std::from_chars(startTime.data(), startTime.data() + startTime.size(), state.owner.startTime);
  if (error != std::errc()) return std::nullopt;
  state.zombie = fields[0] == "Z";
  const std::string_view exitCode = fields[kExitCodeField];
  std::from_chars(exitCode.data(), exitCode.data() + exitCode.size(), state.waitStatus);
  return state;
}

Identity IdentityFromEnvironment() {
  const char* account = std::getenv(kAccountVariable);
  const std::optional<Identity> named = account != nullptr ? ParseIdentity(account) : std::nullopt;
  return named.value_or(kStandardUser);
}

ProcessRow& OwnRow(ProcessTable& table) {
  const Owner self = CurrentOwner();
  if (ProcessRow* row = table.Find(self)) return *row;
  ProcessRow row;
  row.process = self;
  const std::optional<LinuxProcessState> parent =
      ReadLinuxProcessState(static_cast<std::uint32_t>(::getppid()));
  if (parent) row.parent = parent->owner;
  row.image = OwnExecutableImage();
  row.identity = IdentityFromEnvironment();
  table.rows.push_back(std::move(row));
  return table.rows.back();
}

}  // namespace detail

}  // namespace platform::sim
