#include "engine/dns/name_resolution_policy.h"

#include <cstring>
#include <fstream>
#include <limits>

#include "engine/dns/dns_backup_file.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/registry.h"

SmhnrState g_smhnrState;
std::mutex g_smhnrMutex;

namespace {

constexpr char kVersionLine[] = "v1";
constexpr std::uint32_t kDisabled = 1;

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

// The next number of the file; 0 once one does not parse, and for every one
// after it.
std::uint32_t NextNumber(std::istream& in) {
  std::uint64_t value = 0;
  if (!(in >> value) || value > std::numeric_limits<std::uint32_t>::max()) {
    in.setstate(std::ios::failbit);
    return 0;
  }
  return static_cast<std::uint32_t>(value);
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
  try {
    platform::CreateDirectoryW(ProductDataFolder());
    std::ofstream file(platform::HostPath(SmhnrBackupPath()), std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << kVersionLine << '\n'
         << (had_smart_name_resolution ? 1 : 0) << '\n'
         << smart_name_resolution << '\n'
         << (had_parallel_a_aaaa ? 1 : 0) << '\n'
         << parallel_a_aaaa << '\n';
  } catch (const std::exception&) {
    // A backup that cannot be written leaves the in-memory state only.
  }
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
  try {
    std::ifstream file(platform::HostPath(SmhnrBackupPath()), std::ios::binary);
    if (!file) return false;
    std::string version;
    std::getline(file, version);
    if (version != kVersionLine) return false;
    state->active = true;
    state->had_smart_name_resolution = NextNumber(file) != 0;
    state->smart_name_resolution = NextNumber(file);
    state->had_parallel_a_aaaa = NextNumber(file) != 0;
    state->parallel_a_aaaa = NextNumber(file);
    return true;
  } catch (const std::exception&) {
    *state = SmhnrState{};
    return false;
  }
}

void DeleteSmhnrBackup() {
  platform::DeleteFileW(SmhnrBackupPath());
}

std::wstring SmhnrBackupPath() {
  return ProductDataFolder() + L"\\smhnr_restore.v1";
}
