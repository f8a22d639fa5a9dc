#include "engine/tunnel_log.h"

#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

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

// Where the process writes its lines: the product's shared log, until it
// is refused there (the secured folder lets a standard user's application
// read it only); then, for the rest of the process, the log of the same
// name under the account's local application data.
struct LogPlace {
  std::wstring product = kProductFolder;
  bool shared = true;

  std::wstring Folder() const { return product + kLogFolderName; }
  std::wstring Log() const { return Folder() + kLogName; }
  std::wstring Rotated() const { return Folder() + kRotatedLogName; }
};

LogPlace g_place;

bool MoveToAccountLog() {
  wchar_t local[platform::kMaxPath] = {};
  if (platform::SHGetFolderPathW(platform::kCsidlLocalAppdata, platform::kShgfpTypeCurrent, local) <
      0) {
    return false;
  }
  g_place.product = std::wstring(local) + kProductName;
  g_place.shared = false;
  return true;
}

void RotateWhenTooLarge() {
  platform::FileAttributeData attributes;
  if (!platform::GetFileAttributesExW(g_place.Log(), &attributes)) return;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(attributes.fileSizeHigh) << 32) | attributes.fileSizeLow;
  if (size <= kRotateAboveBytes) return;
  platform::DeleteFileW(g_place.Rotated());
  platform::MoveFileW(g_place.Log(), g_place.Rotated());
}

std::unique_ptr<std::ostream> OpenLog() {
  platform::CreateDirectoryW(g_place.product);
  platform::CreateDirectoryW(g_place.Folder());
  RotateWhenTooLarge();
  // Not inheritable: a child started meanwhile with handle inheritance (xray,
  // tun2socks) would otherwise hold the log for its whole life, and no
  // rotation could move it.
  return platform::OpenTextAppendStream(g_place.Log(), false);
}

// Only numeric fields, so the stamp reads the same in every locale.
std::string LocalTimeStamp() {
  std::tm local{};
  if (!platform::LocalTime(platform::CurrentTimeSeconds(), &local)) return std::string();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

}  // namespace

void WriteTunnelLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  auto stream = OpenLog();
  if ((!stream || !*stream) && g_place.shared &&
      platform::GetLastError() == platform::kErrorAccessDenied && MoveToAccountLog()) {
    stream = OpenLog();
  }
  if (!stream || !*stream) return;
  *stream << LocalTimeStamp() << ' ' << line << '\n';
  stream->flush();
}

void ReportLine(const std::string& errorLine, const std::string& tunnelLogLine) {
  if (!tunnelLogLine.empty()) WriteTunnelLog(tunnelLogLine);
  if (!errorLine.empty()) std::cerr << errorLine << std::endl;
}

}  // namespace norvane
