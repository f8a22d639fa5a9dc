/*
 * Keeps the simulated registry as a flat list of key entries, each holding its values, and turns
 * that list into record text and back. Every lookup walks the list and compares names ignoring
 * ASCII case only. Encoding writes a "key" record and then one "value" record per value; decoding
 * relies on that order and attaches each value to the most recent key. Value data is written as
 * text, a decimal DWORD or hex, chosen by type and size, and parsed back into bytes. Create keeps
 * every key's ancestors in the list by adding missing ones first.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include "machine/record_text.h"
#include "platform/registry.h"
#include "platform/sim/registry.h"
#include "platform/sim/text.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

// Uppercase digits only; FromHex uses the same table, so lowercase hex is rejected.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Only a to z are folded; every other character, including non-ASCII letters, compares as it is.
wchar_t FoldAscii(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool LessIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](wchar_t x, wchar_t y) { return FoldAscii(x) < FoldAscii(y); });
}

// The text before the last '\'. A path with none has an empty parent, which ends Create's
// recursion.
std::wstring_view ParentPath(std::wstring_view path) {
  const std::size_t separator = path.rfind(L'\\');
  return separator == std::wstring_view::npos ? std::wstring_view() : path.substr(0, separator);
}

bool IsStringType(std::uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// Reads the bytes as wide units; an odd trailing byte is dropped.
std::wstring UnitsOf(const std::vector<std::uint8_t>& data) {
  std::wstring units(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(units.data(), data.data(), units.size() * sizeof(wchar_t));
  return units;
}

std::vector<std::uint8_t> BytesOf(std::wstring_view units) {
  std::vector<std::uint8_t> data(units.size() * sizeof(wchar_t));
  std::memcpy(data.data(), units.data(), data.size());
  return data;
}

// Two characters per byte, high nibble first: byte 0x3C becomes "3C".
std::string Hex(const std::vector<std::uint8_t>& data) {
  std::string hex;
  for (const std::uint8_t byte : data) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return hex;
}

bool FromHex(std::string_view hex, std::vector<std::uint8_t>* data) {
  if (hex.size() % 2 != 0) return false;
  data->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const char* high = std::strchr(kHexDigits, hex[i]);
    const char* low = std::strchr(kHexDigits, hex[i + 1]);
    // strchr also finds the table's terminating NUL, so a '\0' in the text has to be rejected
    // separately.
    if (hex[i] == '\0' || hex[i + 1] == '\0' || high == nullptr || low == nullptr) return false;
    // Example "3C": '3' is at index 3 and 'C' at index 12, giving 3*16+12 = 60.
    data->push_back(static_cast<std::uint8_t>((high - kHexDigits) * 16 + (low - kHexDigits)));
  }
  return true;
}

// The caller must pass at least four bytes; DataText checks the size before calling. The byte
// order is the machine's, the same as DwordValue uses.
std::uint32_t DwordOf(const std::vector<std::uint8_t>& data) {
  std::uint32_t number = 0;
  std::memcpy(&number, data.data(), sizeof(number));
  return number;
}

// A value's data in its readable form: "text:" and the string's units,
// "dword:" and the number, or "hex:" and the bytes.
std::string DataText(const RegistryValue& value) {
  // A string value of odd byte length, or a DWORD that is not exactly four bytes, falls back to
  // hex, so any data can still be written.
  if (IsStringType(value.type) && value.data.size() % sizeof(wchar_t) == 0) {
    return "text:" + Utf8FromWide(UnitsOf(value.data));
  }
  if (value.type == kRegDword && value.data.size() == sizeof(std::uint32_t)) {
    return "dword:" + std::to_string(DwordOf(value.data));
  }
  return "hex:" + Hex(value.data);
}

// Only the prefix written by DataText decides the decoding; the record's type is not consulted, so
// text data becomes wide-unit bytes whatever the type.
bool ParseData(std::string_view text, std::vector<std::uint8_t>* data) {
  if (text.starts_with("text:")) {
    *data = BytesOf(WideFromUtf8(std::string(text.substr(5))));
    return true;
  }
  if (text.starts_with("dword:")) {
    std::uint32_t number = 0;
    const std::string_view digits = text.substr(6);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rejects an empty number, a value too large for 32 bits and any trailing text, such as
    // "dword:12x".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return false;
    *data = DwordValue(L"", number).data;
    return true;
  }
  // Text without a known prefix fails.
  return text.starts_with("hex:") && FromHex(text.substr(4), data);
}

// A key, or a value of the key before it.
bool DecodeRecord(RecordReader& reader, std::vector<RegistryKeyEntry>* keys) {
  std::string text;
  if (reader.Kind() == "key") {
    reader.Text("path", &text);
    // Value records read after this one attach to this key until the next key record.
    keys->push_back({WideFromUtf8(text), {}});
    return true;
  }
  // A value record before any key, or a record of unknown kind, fails the decode.
  if (reader.Kind() != "value" || keys->empty()) return false;
  RegistryValue value;
  reader.Text("name", &text);
  value.name = WideFromUtf8(text);
  reader.Number("type", &value.type);
  reader.Text("data", &text);
  // Bad data marks the field, but the value is still kept with whatever bytes the parse left.
  if (!ParseData(text, &value.data)) reader.MarkBad("data");
  keys->back().values.push_back(std::move(value));
  return true;
}

}  // namespace

bool IsRegistryRoot(std::wstring_view path) {
  return SameRegistryName(path, kLocalMachineRoot);
}

bool SameRegistryName(std::wstring_view a, std::wstring_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](wchar_t x, wchar_t y) { return FoldAscii(x) == FoldAscii(y); });
}

std::wstring RegistryPath(std::wstring_view parent, std::wstring_view child) {
  std::wstring path(parent);
  if (!child.empty()) path.append(L"\\").append(child);
  return path;
}

RegistryValue StringValue(std::wstring_view name, std::wstring_view text) {
  std::wstring units(text);
  // The terminating NUL is stored as part of the data; ValueText stops at the first NUL.
  units.push_back(L'\0');
  return {std::wstring(name), kRegSz, BytesOf(units)};
}

RegistryValue DwordValue(std::wstring_view name, std::uint32_t number) {
  std::vector<std::uint8_t> data(sizeof(number));
  std::memcpy(data.data(), &number, sizeof(number));
  return {std::wstring(name), kRegDword, data};
}

std::wstring ValueText(const RegistryValue& value) {
  const std::wstring units = UnitsOf(value.data);
  // The text up to the first NUL, or all of it when there is none.
  return units.substr(0, units.find(L'\0'));
}

RegistryValue* RegistryKeyEntry::FindValue(std::wstring_view name) {
  for (RegistryValue& value : values) {
    if (SameRegistryName(value.name, name)) return &value;
  }
  return nullptr;
}

const RegistryValue* RegistryKeyEntry::FindValue(std::wstring_view name) const {
  return const_cast<RegistryKeyEntry*>(this)->FindValue(name);
}

void RegistryKeyEntry::SetValue(RegistryValue value) {
  // An existing value keeps its stored name spelling; only its type and data change.
  if (RegistryValue* existing = FindValue(value.name)) {
    existing->type = value.type;
    existing->data = std::move(value.data);
    return;
  }
  values.push_back(std::move(value));
}

bool RegistryKeyEntry::DeleteValue(std::wstring_view name) {
  const auto found = std::find_if(values.begin(), values.end(), [&](const RegistryValue& value) {
    return SameRegistryName(value.name, name);
  });
  if (found == values.end()) return false;
  values.erase(found);
  return true;
}

std::string Registry::EncodeBody() const {
  std::string body;
  for (const RegistryKeyEntry& key : keys) {
    body += RecordWriter("key").Text("path", Utf8FromWide(key.path)).Line();
    for (const RegistryValue& value : key.values) {
      body += RecordWriter("value")
                  .Text("name", Utf8FromWide(value.name))
                  .Number("type", value.type)
                  .Text("data", DataText(value))
                  .Line();
    }
  }
  return body;
}

bool Registry::DecodeBody(std::string_view body, std::string* error) {
  // Cleared first, so a failed decode leaves only the keys read before the error.
  keys.clear();
  return record_text::DecodeRecords(
      body, [&](RecordReader& reader) { return DecodeRecord(reader, &keys); }, error);
}

bool Registry::Exists(std::wstring_view path) const {
  // The root counts as existing even with no entry in the list.
  return IsRegistryRoot(path) || Find(path) != nullptr;
}

RegistryKeyEntry* Registry::Find(std::wstring_view path) {
  for (RegistryKeyEntry& key : keys) {
    if (SameRegistryName(key.path, path)) return &key;
  }
  return nullptr;
}

const RegistryKeyEntry* Registry::Find(std::wstring_view path) const {
  return const_cast<Registry*>(this)->Find(path);
}

// Missing ancestors are created first, recursively, and created reports only on path itself.
// Example: with just the root, creating root\A\B adds root\A and then root\A\B. The returned
// reference points into keys and may be invalidated by the next push.
RegistryKeyEntry& Registry::Create(std::wstring_view path, bool* created) {
  if (created != nullptr) *created = false;
  if (RegistryKeyEntry* existing = Find(path)) return *existing;
  const std::wstring_view parent = ParentPath(path);
  if (!IsRegistryRoot(path) && !parent.empty()) Create(parent);
  if (created != nullptr) *created = true;
  keys.push_back({std::wstring(path), {}});
  return keys.back();
}

std::vector<std::wstring> Registry::SubkeyNames(std::wstring_view path) const {
  std::vector<std::wstring> names;
  for (const RegistryKeyEntry& key : keys) {
    if (IsRegistryRoot(key.path) || !SameRegistryName(ParentPath(key.path), path)) continue;
    // Only direct children match, since ParentPath cuts at the last separator. SameRegistryName
    // needs equal lengths, so path.size()+1 skips exactly the parent and its '\'.
    names.push_back(key.path.substr(path.size() + 1));
  }
  std::sort(names.begin(), names.end(), LessIgnoringCase);
  return names;
}

}  // namespace platform::sim
