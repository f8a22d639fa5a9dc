/*
 * Chooses the folder for VPN configuration files and deletes the stale ones. A process-wide flag,
 * set by WriteConfigurationsAsService, switches VpnConfigFolder from the account's temporary
 * folder to a secured SYSTEM folder, so it must be set before the first lookup.
 * RemoveStaleConfigFiles parses each file name for its writer's process id. It deletes a file only
 * when that writer no longer runs or the name carries no id.
 */
#include "engine/session/config_files.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/dns/data_folder.h"
#include "engine/dns/dns_backup_file.h"
#include "engine/tunnel_log.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/process.h"

namespace norvane {

namespace {

std::atomic<bool> g_asService{false};

bool IsDigits(std::wstring_view text) {
  if (text.empty()) return false;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

// The writer's process id in a name prefix + MS [+ "_" PID "_" COUNT] +
// ".json"; 0 for a name without one; nothing for a name not so made.
std::optional<std::uint32_t> WriterOf(std::wstring_view name, std::wstring_view prefix) {
  constexpr std::wstring_view kSuffix = L".json";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // With prefix L"xray_", the name "xray_1712_4040_3.json" leaves rest "1712_4040_3". That is
  // split at each underscore into "1712", "4040" and "3", and the writer is 4040.
  std::wstring_view rest = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  std::vector<std::wstring_view> numbers;
  for (std::size_t at = rest.find(L'_'); at != std::wstring_view::npos; at = rest.find(L'_')) {
    numbers.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  numbers.push_back(rest);
  for (const std::wstring_view number : numbers) {
    // Every part must be non-empty digits of at most 19 characters, so a doubled underscore or a
    // sign rejects the name.
    if (!IsDigits(number) || number.size() > 19) return std::nullopt;
  }
  // One part is a name without a writer. Two or four parts, or a process id longer than ten
  // digits, do not fit the scheme.
  if (numbers.size() == 1) return 0u;
  if (numbers.size() != 3 || numbers[1].size() > 10) return std::nullopt;
  const std::uint64_t pid = std::stoull(std::wstring(numbers[1]));
  // Ten digits can still exceed 32 bits, as 9999999999 does.
  if (pid > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// A process another account runs counts as running: it cannot be opened.
bool Runs(std::uint32_t processId) {
  const platform::UniqueHandle process(
      platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, processId));
  // Any other failure to open counts as ended, so that file is deleted.
  if (!process.Holds()) return platform::GetLastError() == platform::kErrorAccessDenied;
  std::uint32_t code = 0;
  // An exit code that cannot be read also counts as running, so doubt keeps the file.
  return !platform::GetExitCodeProcess(process.Get(), &code) || code == platform::kStillActive;
}

std::optional<std::wstring> ServiceConfigFolder() {
  if (std::optional<std::wstring> own = SystemTempFolderPath()) {
    CreateFolderTree(*own);
    const std::wstring folder = JoinPath(*own, L"tavilo_vpn");
    if (SecurePrivateFolder(folder, WriteTunnelLog)) return folder;
    return std::nullopt;
  }
  // SystemTempFolderPath gave nothing. Only a missing procedure falls back to the product data
  // folder; any other error gives up.
  const std::uint32_t error = platform::GetLastError();
  if (error != platform::kErrorProcNotFound) {
    WriteTunnelLog("VPN Service: GetTempPath2W failed: " + std::to_string(error));
    return std::nullopt;
  }
  const std::wstring data = ProductDataFolder();
  const std::wstring folder = JoinPath(data, L"temp");
  if (SecureDataFolder(data, WriteTunnelLog) && SecurePrivateFolder(folder, WriteTunnelLog)) {
    return folder;
  }
  return std::nullopt;
}

}  // namespace

void WriteConfigurationsAsService() {
  g_asService = true;
}

std::optional<std::wstring> VpnConfigFolder() {
  if (g_asService) return ServiceConfigFolder();
  const std::optional<std::wstring> temp = TempFolderPath();
  if (!temp) return std::nullopt;
  const std::wstring folder = JoinPath(*temp, L"tavilo_vpn");
  if (!CreateFolderTree(folder)) return std::nullopt;
  return folder;
}

void RemoveStaleConfigFiles(const std::wstring& folder, const std::wstring& prefix) {
  platform::FindData entry;
  const platform::UniqueFindHandle find(platform::FindFirstFileW(JoinPath(folder, L"*"), &entry));
  if (!find.Holds()) return;
  do {
    if ((entry.fileAttributes & platform::kFileAttributeDirectory) != 0) continue;
    const std::optional<std::uint32_t> writer = WriterOf(entry.fileName, prefix);
    // Files whose name does not fit, and those whose writer still runs, are kept. A name without a
    // process id is always deleted.
    if (!writer || (*writer != 0 && Runs(*writer))) continue;
    platform::DeleteFileW(JoinPath(folder, entry.fileName));
  } while (platform::FindNextFileW(find.Get(), &entry));
}

}  // namespace norvane
