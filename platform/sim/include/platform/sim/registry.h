// The simulated machine's registry, as the "registry" document: every key by
// its full path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), with its values. Names
// are matched ignoring ASCII letter case and kept as they were written, as
// Windows keeps them. A value holds its type and the bytes RegSetValueExW
// was given; a string's bytes are the sim's wchar_t units (four bytes each).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

inline constexpr wchar_t kLocalMachineRoot[] = L"HKEY_LOCAL_MACHINE";

struct RegistryValue {
  std::wstring name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryKeyEntry {
  std::wstring path;
  std::vector<RegistryValue> values;

  RegistryValue* FindValue(std::wstring_view name);
  const RegistryValue* FindValue(std::wstring_view name) const;
  void SetValue(RegistryValue value);
  bool DeleteValue(std::wstring_view name);
  bool operator==(const RegistryKeyEntry&) const = default;
};

struct Registry {
  static constexpr char kName[] = "registry";
  static constexpr int kVersion = 1;
  // Every key below a root in creation order; a root itself only once it
  // holds values.
  std::vector<RegistryKeyEntry> keys;

  // One line per key and one per value:
  //   key path=HKEY_LOCAL_MACHINE\SOFTWARE\Example
  //   value name=Enabled type=4 data=dword:1
  //   value name=Title type=1 data=text:Example%00
  //   value name=Blob type=3 data=hex:0A0B
  // A string value whose bytes are whole wchar_t units shows as text (its
  // terminating NUL as %00), a four-byte REG_DWORD as its number, anything
  // else as hex bytes.
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);

  // Roots always exist.
  bool Exists(std::wstring_view path) const;
  RegistryKeyEntry* Find(std::wstring_view path);
  const RegistryKeyEntry* Find(std::wstring_view path) const;
  // Creates the key with its missing ancestors below the root; created
  // (when given) tells whether the key itself is new.
  RegistryKeyEntry& Create(std::wstring_view path, bool* created = nullptr);
  // The names of the key's direct subkeys, sorted ignoring letter case as
  // RegEnumKeyExW lists them.
  std::vector<std::wstring> SubkeyNames(std::wstring_view path) const;
  bool operator==(const Registry&) const = default;
};

bool IsRegistryRoot(std::wstring_view path);
bool SameRegistryName(std::wstring_view a, std::wstring_view b);
std::wstring RegistryPath(std::wstring_view parent, std::wstring_view child);

// Values in the form RegSetValueExW stores them: a REG_SZ with its
// terminating NUL, a REG_DWORD as four bytes.
RegistryValue StringValue(std::wstring_view name, std::wstring_view text);
RegistryValue DwordValue(std::wstring_view name, std::uint32_t number);
// A string value's text up to its first NUL.
std::wstring ValueText(const RegistryValue& value);

}  // namespace platform::sim
