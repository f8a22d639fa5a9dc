#include "engine/tunnel_log.h"

#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/product_data_folders.h"
#include "engine/process/elevation.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/shell.h"

namespace norvane {

namespace {

// A fixed path: not derived from the common application-data folder.
const wchar_t kProductFolder[] = L"C:\\ProgramData\\Norvane";
// Below the product's folder, or the account's local application data.
const wchar_t kProductName[] = L"\\Norvane";
const wchar_t kLogFolderName[] = L"\\logs";
const wchar_t kLogName[] = L"\\tunnel.log";
const wchar_t kRotatedLogName[] = L"\\tunnel.log.old";

constexpr std::uint64_t kRotateAboveBytes = 0x500000;

std::mutex g_logMutex;

// The folders and files of a log: the product's shared one, or the one of
// the same name under the account's local application data, where a line
// goes that the shared log refuses (the secured folder lets a standard
// user's application read it only).
struct LogPlace {
  std::wstring product;

  std::wstring Folder() const { return product + kLogFolderName; }
  std::wstring Log() const { return Folder() + kLogName; }
  std::wstring Rotated() const { return Folder() + kRotatedLogName; }
};

std::optional<LogPlace> AccountPlace() {
  wchar_t local[platform::kMaxPath] = {};
  if (platform::SHGetFolderPathW(platform::kCsidlLocalAppdata, platform::kShgfpTypeCurrent, local) <
      0) {
    return std::nullopt;
  }
  return LogPlace{std::wstring(local) + kProductName};
}

void RotateWhenTooLarge(const LogPlace& place) {
  platform::FileAttributeData attributes;
  if (!platform::GetFileAttributesExW(place.Log(), &attributes)) return;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(attributes.fileSizeHigh) << 32) | attributes.fileSizeLow;
  if (size <= kRotateAboveBytes) return;
  platform::DeleteFileW(place.Rotated());
  platform::MoveFileW(place.Log(), place.Rotated());
}

// The log's stream; a failed one with the last error set when it cannot be
// opened.
std::unique_ptr<std::ostream> OpenLog(const LogPlace& place) {
  platform::CreateDirectoryW(place.product);
  platform::CreateDirectoryW(place.Folder());
  RotateWhenTooLarge(place);
  // Not inheritable: a child started meanwhile with handle inheritance (xray,
  // tun2socks) would otherwise hold the log for its whole life, and no
  // rotation could move it.
  return platform::OpenTextAppendStream(place.Log(), false);
}

bool Opened(const std::unique_ptr<std::ostream>& stream) {
  return stream && *stream;
}

// Only numeric fields, so the stamp reads the same in every locale.
std::string LocalTimeStamp() {
  std::tm local{};
  if (!platform::LocalTime(platform::CurrentTimeSeconds(), &local)) return std::string();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// An elevated process (the service, or the application's elevated engine)
// makes the shared log's folders its own before it first writes there, once:
// a standard user may have made them first, with a link that would steer
// the process's writes, and the rotation's delete and move, elsewhere. When
// they cannot be made its own, its lines go to its account's log instead. A
// standard user's process writes there with its own rights only.
struct SharedLogCheck {
  bool done = false;
  bool usable = true;
};
SharedLogCheck g_sharedLogCheck;

LogPlace SharedPlace() {
  return LogPlace{kProductFolder};
}

// The lines of that step, which cannot log themselves, for the caller to
// write first. Under g_logMutex.
std::vector<std::string> SecureSharedLogOnce() {
  std::vector<std::string> lines;
  if (g_sharedLogCheck.done) return lines;
  g_sharedLogCheck.done = true;
  if (!IsProcessElevated()) return lines;
  const LogPlace place = SharedPlace();
  g_sharedLogCheck.usable = SecureProductDataFolders(
      {place.product, place.Folder(), place.Log(), place.Rotated()}, &lines);
  return lines;
}

// The shared log, or the account's when the shared one refuses this
// process or could not be made its own. Under g_logMutex.
std::unique_ptr<std::ostream> OpenSharedOrAccountLog() {
  if (g_sharedLogCheck.usable) {
    std::unique_ptr<std::ostream> shared = OpenLog(SharedPlace());
    if (Opened(shared) || platform::GetLastError() != platform::kErrorAccessDenied) return shared;
  }
  const std::optional<LogPlace> account = AccountPlace();
  return account ? OpenLog(*account) : nullptr;
}

// Under g_logMutex.
void AppendLines(const std::vector<std::string>& lines) {
  const std::unique_ptr<std::ostream> stream = OpenSharedOrAccountLog();
  if (!Opened(stream)) return;
  for (const std::string& line : lines) *stream << LocalTimeStamp() << ' ' << line << '\n';
  stream->flush();
}

}  // namespace

void SecureSharedLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  const std::vector<std::string> lines = SecureSharedLogOnce();
  if (!lines.empty()) AppendLines(lines);
}

void WriteTunnelLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> lines = SecureSharedLogOnce();
  lines.push_back(line);
  AppendLines(lines);
}

void ReportLine(const std::string& errorLine, const std::string& tunnelLogLine) {
  if (!tunnelLogLine.empty()) WriteTunnelLog(tunnelLogLine);
  if (!errorLine.empty()) std::cerr << errorLine << std::endl;
}

}  // namespace norvane
