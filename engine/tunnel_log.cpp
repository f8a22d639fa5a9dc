#include "engine/tunnel_log.h"

#include <cstdint>
#include <ctime>
#include <iostream>
#include <mutex>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace norvane {

namespace {

// A fixed path: not derived from the common application-data folder.
const wchar_t kProductFolder[] = L"C:\\ProgramData\\Norvane";
const wchar_t kLogFolder[] = L"C:\\ProgramData\\Norvane\\logs";
const wchar_t kLogPath[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";
const wchar_t kRotatedLogPath[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log.old";

constexpr std::uint64_t kRotateAboveBytes = 0x500000;

std::mutex g_logMutex;

void RotateWhenTooLarge() {
  platform::FileAttributeData attributes;
  if (!platform::GetFileAttributesExW(kLogPath, &attributes)) return;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(attributes.fileSizeHigh) << 32) | attributes.fileSizeLow;
  if (size <= kRotateAboveBytes) return;
  platform::DeleteFileW(kRotatedLogPath);
  platform::MoveFileW(kLogPath, kRotatedLogPath);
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
  platform::CreateDirectoryW(kProductFolder);
  platform::CreateDirectoryW(kLogFolder);
  RotateWhenTooLarge();
  // Not inheritable: a child started meanwhile with handle inheritance (xray,
  // tun2socks) would otherwise hold the log for its whole life, and no
  // rotation could move it.
  auto stream = platform::OpenTextAppendStream(kLogPath, false);
  if (!stream || !*stream) return;
  *stream << LocalTimeStamp() << ' ' << line << '\n';
  stream->flush();
}

void ReportLine(const std::string& errorLine, const std::string& tunnelLogLine) {
  if (!tunnelLogLine.empty()) WriteTunnelLog(tunnelLogLine);
  if (!errorLine.empty()) std::cerr << errorLine << std::endl;
}

}  // namespace norvane
