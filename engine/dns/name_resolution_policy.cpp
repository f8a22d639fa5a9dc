#include "engine/dns/name_resolution_policy.h"

#include <cstring>
#include <string_view>

#include "engine/dns/dns_backup_file.h"
#include "engine/dns/state_file.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/registry.h"

namespace norvane {

SmhnrState g_smhnrState;
std::mutex g_smhnrMutex;

namespace {

constexpr char kPolicyVersionLine[] = "v1";
constexpr std::uint32_t kDisabled = 1;
// "v1" and four lines of at most ten digits.
constexpr std::size_t kMaxBackupBytes = 64;
// The file as the log names it.
constexpr char kPolicyFileWhat[] = "dns-guard: SMHNR backup";

// One of the two values, with the fields of the state that keep it.
struct PolicyValue {
  const wchar_t* key;
  const wchar_t* name;
  bool SmhnrState::*existed;
  std::uint32_t SmhnrState::*value;
};

constexpr PolicyValue kPolicyValues[] = {
    {L"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", L"DisableSmartNameResolution",
     &SmhnrState::had_smart_name_resolution, &SmhnrState::smart_name_resolution},
    {L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters", L"DisableParallelAandAAAA",
     &SmhnrState::had_parallel_a_aaaa, &SmhnrState::parallel_a_aaaa},
};

// The value when it can be read as a REG_DWORD into four bytes.
bool ReadDword(platform::Hkey key, const wchar_t* name, std::uint32_t* value) {
  std::uint32_t type = 0;
  std::uint8_t data[sizeof(std::uint32_t)] = {};
  std::uint32_t size = sizeof data;
  if (platform::RegQueryValueExW(key, name, &type, data, &size) != platform::kErrorSuccess ||
      type != platform::kRegDword || size != sizeof data) {
    return false;
  }
  std::memcpy(value, data, sizeof data);
  return true;
}

void WriteDword(platform::Hkey key, const wchar_t* name, std::uint32_t value) {
  std::uint8_t data[sizeof value];
  std::memcpy(data, &value, sizeof value);
  platform::RegSetValueExW(key, name, platform::kRegDword, data, sizeof data);
}

// Saves the value's state into *state and sets it to 1; nothing when its
// key cannot be created or opened.
void DisableValue(const PolicyValue& policy, SmhnrState* state) {
  platform::UniqueHkey owned;
  if (platform::RegCreateKeyExW(platform::kHkeyLocalMachine, policy.key,
                                platform::kRegOptionNonVolatile,
                                platform::kKeyRead | platform::kKeySetValue, owned.Put(),
                                nullptr) != platform::kErrorSuccess) {
    return;
  }
  const platform::Hkey key = owned.Get();
  std::uint32_t value = 0;
  if (ReadDword(key, policy.name, &value)) {
    state->*policy.existed = true;
    state->*policy.value = value;
  }
  WriteDword(key, policy.name, kDisabled);
}

void RestoreValue(const PolicyValue& policy, const SmhnrState& state) {
  platform::UniqueHkey owned;
  if (platform::RegOpenKeyExW(platform::kHkeyLocalMachine, policy.key, 0, platform::kKeySetValue,
                              owned.Put()) != platform::kErrorSuccess) {
    return;
  }
  const platform::Hkey key = owned.Get();
  if (state.*policy.existed) {
    WriteDword(key, policy.name, state.*policy.value);
  } else {
    platform::RegDeleteValueW(key, policy.name);
  }
}

std::string Encode(const SmhnrState& state) {
  std::string text = std::string(kPolicyVersionLine) + "\n";
  for (const PolicyValue& policy : kPolicyValues) {
    text += std::string(state.*policy.existed ? "1" : "0") + "\n" +
            std::to_string(state.*policy.value) + "\n";
  }
  return text;
}

// The state the file's text holds; the reason it is refused, empty when it
// is taken.
std::string ReadState(std::string_view text, SmhnrState* state) {
  StateFileReader reader(text);
  std::string_view version;
  reader.Line(&version);
  for (const PolicyValue& policy : kPolicyValues) {
    if (!reader.Flag(&(state->*policy.existed)) || !reader.Number(&(state->*policy.value))) {
      return reader.Error();
    }
    // The change saves 0 for a value that was not there.
    if (!(state->*policy.existed) && state->*policy.value != 0) {
      reader.Fail("a value for one that was not there");
      return reader.Error();
    }
  }
  return reader.End() ? std::string() : reader.Error();
}

}  // namespace

void SmhnrState::RestoreRegistry() const {
  for (const PolicyValue& policy : kPolicyValues) RestoreValue(policy, *this);
}

void SmhnrState::SaveBackup() const {
  if (!active) {
    DeleteSmhnrBackup();
    return;
  }
  // A backup that cannot be written leaves the in-memory state only.
  WriteMachineStateFile(SmhnrBackupPath(), Encode(*this));
}

void DisableSmhnrForSession() {
  const std::lock_guard<std::mutex> lock(g_smhnrMutex);
  g_smhnrState = SmhnrState{};
  for (const PolicyValue& policy : kPolicyValues) DisableValue(policy, &g_smhnrState);
  g_smhnrState.active = true;
  g_smhnrState.SaveBackup();
  WriteTunnelLog("dns-guard: SMHNR / parallel DNS disabled for tunnel session");
}

void RestoreSmhnrPolicy() {
  const std::lock_guard<std::mutex> lock(g_smhnrMutex);
  if (g_smhnrState.active) {
    g_smhnrState.RestoreRegistry();
    g_smhnrState = SmhnrState{};
    DeleteSmhnrBackup();
    WriteTunnelLog("dns-guard: SMHNR policy restored");
    return;
  }
  SmhnrState saved;
  if (!ReadSmhnrBackup(&saved)) return;
  saved.RestoreRegistry();
  DeleteSmhnrBackup();
  WriteTunnelLog("dns-guard: SMHNR policy restored from disk backup");
}

bool ReadSmhnrBackup(SmhnrState* state) {
  if (state == nullptr) return false;
  *state = SmhnrState{};
  const std::wstring path = SmhnrBackupPath();
  std::string text;
  // What a later build saved must outlive this build's fresh backup.
  if (!ReadMachineStateFileOfVersion(path, kMaxBackupBytes, kPolicyFileWhat, kPolicyVersionLine,
                                     &text)) {
    return false;
  }
  SmhnrState read;
  if (const std::string refusal = ReadState(text, &read); !refusal.empty()) {
    RefuseStateFile(path, kPolicyFileWhat, refusal);
    return false;
  }
  *state = read;
  state->active = true;
  return true;
}

void DeleteSmhnrBackup() {
  platform::DeleteFileW(SmhnrBackupPath());
}

std::wstring SmhnrBackupPath() {
  return ProductDataFolder() + L"\\smhnr_restore.v1";
}

}  // namespace norvane
