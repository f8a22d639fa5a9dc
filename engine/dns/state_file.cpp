/*
 * Reads, writes and sets aside small state files in the product data folder. A write goes to a
 * ".new" companion made afresh, flushed, then moved over the target with write-through; an
 * elevated process writing a machine-wide file first secures the folder. A read removes a link
 * instead of following it, caps the size, and for machine-wide files requires a SYSTEM or
 * Administrators owner; an oversized file is moved to ".refused", and one whose first line is not
 * the expected version goes to a numbered ".unknown-N". StateFileReader walks the text line by
 * line and counts lines, so the first failure records where and why parsing stopped.
 */
#include "engine/dns/state_file.h"

#include <algorithm>
#include <limits>

#include "engine/dns/data_folder.h"
#include "engine/process/elevation.h"
#include "engine/tunnel_log.h"
#include "engine/unicode_text.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/security.h"

namespace norvane {

namespace {

// What one read or write of a state file takes at most.
constexpr std::uint32_t kChunkBytes = 16 * 1024;

// Writes in pieces of at most kChunkBytes, advancing by what each call reports; a zero count is
// failure, which keeps the loop from spinning. A 40000-byte text goes out as 16384, 16384 and
// 7232.
bool WriteAll(platform::Handle file, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    std::uint32_t count = 0;
    const auto part =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - written, kChunkBytes));
    if (!platform::WriteFile(file, bytes.data() + written, part, &count) || count == 0) {
      return false;
    }
    written += count;
  }
  return true;
}

// Moves the file into place once it is on the disk, replacing what is
// there.
bool MoveIntoPlace(const std::wstring& from, const std::wstring& to) {
  return platform::MoveFileExW(
      from, to, platform::kMovefileReplaceExisting | platform::kMovefileWriteThrough);
}

// With no backslash, find_last_of gives npos and substr(0, npos) returns the whole path.
std::wstring FolderOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

// With no backslash, npos + 1 wraps to 0 and the whole path is the name.
std::string FileNameOf(const std::wstring& path) {
  return WideToUtf8(path.substr(path.find_last_of(L'\\') + 1).c_str());
}

// The highest N tried for a ".unknown-N" name.
constexpr int kMaxUnknownSetAside = 99;

}  // namespace

namespace {

// Frees the descriptor that an owner read left.
bool TrustedOwner(std::uint32_t read, platform::SidPointer owner,
                  platform::SecurityDescriptorPointer descriptor) {
  // A nonzero read is the error from the owner query, and the owner then counts as untrusted.
  if (read != 0) return false;
  const bool trusted = platform::IsWellKnownSid(owner, platform::kWinLocalSystemSid) ||
                       platform::IsWellKnownSid(owner, platform::kWinBuiltinAdministratorsSid);
  // The owner SID points into the descriptor, so it is checked before the descriptor is freed.
  platform::LocalFree(descriptor);
  return trusted;
}

}  // namespace

bool OwnedBySystemOrAdministrators(const std::wstring& path) {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::SidPointer owner = nullptr;
  const std::uint32_t read = platform::GetNamedSecurityInfoW(path.c_str(), platform::kSeFileObject,
                                                             platform::kOwnerSecurityInformation,
                                                             &owner, nullptr, &descriptor);
  return TrustedOwner(read, owner, descriptor);
}

bool OwnedBySystemOrAdministrators(platform::Handle handle) {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::SidPointer owner = nullptr;
  const std::uint32_t read =
      platform::GetSecurityInfo(handle, platform::kSeFileObject,
                                platform::kOwnerSecurityInformation, &owner, nullptr, &descriptor);
  return TrustedOwner(read, owner, descriptor);
}

// Appends until end of file or until more than maxBytes are held. Going one chunk past the limit
// lets the caller tell a file that is too large from one exactly at it: with maxBytes 64, a
// 100-byte file returns 100 bytes. The caller clears *bytes on failure.
bool ReadFileAtMost(const std::wstring& path, std::size_t maxBytes, std::string* bytes) {
  const platform::UniqueHandle file(platform::CreateFileW(
      path, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareDelete,
      platform::kOpenExisting, platform::kFileAttributeNormal));
  if (!file.Holds()) return false;
  char chunk[kChunkBytes];
  while (bytes->size() <= maxBytes) {
    std::uint32_t count = 0;
    if (!platform::ReadFile(file.Get(), chunk, sizeof chunk, &count)) return false;
    if (count == 0) break;
    bytes->append(chunk, count);
  }
  return true;
}

namespace {

// Each failing path clears *bytes, so a caller never sees partial or refused content.
bool ReadStateFileOwnedAs(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                          bool machineWide, std::string* bytes) {
  bytes->clear();
  // A link is never read through.
  if (IsReparsePoint(path)) {
    RemoveUntrustedEntry(path, what, WriteTunnelLog);
    return false;
  }
  if (!ReadFileAtMost(path, maxBytes, bytes)) {
    bytes->clear();
    return false;
  }
  // Only machine-wide files need a trusted owner; a file owned by another account is logged and
  // left in place, not moved.
  if (machineWide && !OwnedBySystemOrAdministrators(path)) {
    bytes->clear();
    WriteTunnelLog(what + " left alone: not owned by SYSTEM or Administrators");
    return false;
  }
  // More than maxBytes means the read stopped past the limit; the file is moved to ".refused".
  if (bytes->size() <= maxBytes) return true;
  bytes->clear();
  RefuseStateFile(path, what, "larger than " + std::to_string(maxBytes) + " bytes");
  return false;
}

}  // namespace

bool ReadStateFile(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                   std::string* bytes) {
  return ReadStateFileOwnedAs(path, maxBytes, what, false, bytes);
}

bool ReadMachineStateFile(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                          std::string* bytes) {
  return ReadStateFileOwnedAs(path, maxBytes, what, true, bytes);
}

// The text up to the first LF, or all of it when there is none.
std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

namespace {

StateFileWrite WriteInto(const std::wstring& path, const std::string& bytes) {
  // ClearForCreate plus kCreateNew means the create fails rather than reusing whatever already
  // sits at the ".new" name.
  const std::wstring written = path + L".new";
  {
    // Made afresh: a file overwritten in place keeps its owner, and a link
    // would be written through.
    if (!ClearForCreate(written)) return StateFileWrite::kNotOpened;
    platform::UniqueHandle file(platform::CreateFileW(
        written, platform::kGenericWrite, 0, platform::kCreateNew, platform::kFileAttributeNormal));
    if (!file.Holds()) return StateFileWrite::kNotOpened;
    // The handle is closed before the delete or the move, because it was opened with no sharing.
    const bool whole = WriteAll(file.Get(), bytes) && platform::FlushFileBuffers(file.Get());
    file.Reset();
    if (!whole) {
      platform::DeleteFileW(written);
      return StateFileWrite::kFailed;
    }
  }
  // On failure the earlier file at path stays as it was and only the ".new" is removed.
  if (!MoveIntoPlace(written, path)) {
    platform::DeleteFileW(written);
    return StateFileWrite::kFailed;
  }
  return StateFileWrite::kWritten;
}

}  // namespace

StateFileWrite WriteStateFile(const std::wstring& path, const std::string& bytes) {
  // The folder, when it is not there yet.
  platform::CreateDirectoryW(FolderOf(path));
  return WriteInto(path, bytes);
}

StateFileWrite WriteMachineStateFile(const std::wstring& path, const std::string& bytes) {
  // Only a process with the rights to change the machine can be steered into
  // writing where it should not, and only it may secure the folder.
  if (!IsProcessElevated()) return WriteStateFile(path, bytes);
  // When the folder cannot be secured, nothing is written.
  if (!SecureDataFolder(FolderOf(path), WriteTunnelLog)) return StateFileWrite::kNotOpened;
  return WriteInto(path, bytes);
}

// The file itself is removed only when it is a link; its ".new" and ".refused" companions always
// go to RemoveUntrustedEntry.
void SweepStateFile(const std::wstring& path, const std::string& what, const LogLine& log) {
  if (IsReparsePoint(path)) RemoveUntrustedEntry(path, what, log);
  for (const std::wstring& companion : {path + L".new", RefusedStateFilePath(path)}) {
    RemoveUntrustedEntry(companion, what, log);
  }
}

std::wstring RefusedStateFilePath(const std::wstring& path) {
  return path + L".refused";
}

void RefuseStateFile(const std::wstring& path, const std::string& what, const std::string& reason) {
  const std::wstring aside = RefusedStateFilePath(path);
  // The move replaces any earlier ".refused" file, so only the latest refused copy is kept.
  const std::string outcome = MoveIntoPlace(path, aside)
                                  ? "set aside as " + FileNameOf(aside)
                                  : "it could not be set aside (MoveFileExW failed: " +
                                        std::to_string(platform::GetLastError()) + ")";
  WriteTunnelLog(what + " refused (" + reason + "); " + outcome);
}

bool SetAsideUnknownStateFile(const std::wstring& path, const std::string& line) {
  std::uint32_t error = platform::kErrorAlreadyExists;
  // Tries ".unknown-1" upward to kMaxUnknownSetAside, moving on only while the name is taken;
  // without the replace flag an existing name fails, and any other error ends the loop.
  for (int n = 1; n <= kMaxUnknownSetAside && error == platform::kErrorAlreadyExists; ++n) {
    const std::wstring aside = path + L".unknown-" + std::to_wstring(n);
    if (platform::MoveFileExW(path, aside, platform::kMovefileWriteThrough)) {
      WriteTunnelLog(line + "; set aside as " + FileNameOf(aside));
      return true;
    }
    error = platform::GetLastError();
  }
  WriteTunnelLog(line +
                 "; it could not be set aside (MoveFileExW failed: " + std::to_string(error) + ")");
  return false;
}

bool ReadMachineStateFileOfVersion(const std::wstring& path, std::size_t maxBytes,
                                   const std::string& what, std::string_view versionLine,
                                   std::string* bytes) {
  if (!ReadMachineStateFile(path, maxBytes, what, bytes)) return false;
  // A file of another version is moved aside rather than parsed, so its format is never misread.
  if (FirstLine(*bytes) == versionLine) return true;
  SetAsideUnknownStateFile(path, what + " of an unknown version");
  return false;
}

// The count rises before the search, so "cut short" names the missing line; a last line without an
// LF also counts as cut short.
bool StateFileReader::Line(std::string_view* line) {
  ++line_;
  const std::size_t end = rest_.find('\n');
  if (end == std::string_view::npos) return Fail("cut short");
  *line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return true;
}

bool StateFileReader::Number(std::uint64_t max, std::uint64_t* value, const std::string& beyond) {
  std::string_view line;
  if (!Line(&line)) return false;
  // Empty lines and leading zeros are refused, so each number has one spelling; "0" alone passes.
  if (line.empty() || (line.size() > 1 && line[0] == '0')) return Fail("not a number");
  std::uint64_t number = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return Fail("not a number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying. With max 4294967295 and number 429496729, digit 6
    // exceeds 4294967295 − 4294967290 = 5 and fails with beyond.
    if (number > max / 10 || digit > max - number * 10) return Fail(beyond);
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool StateFileReader::Number(std::uint32_t* value) {
  std::uint64_t number = 0;
  if (!Number(std::numeric_limits<std::uint32_t>::max(), &number)) return false;
  *value = static_cast<std::uint32_t>(number);
  return true;
}

bool StateFileReader::Flag(bool* flag) {
  std::string_view line;
  if (!Line(&line)) return false;
  if (line != "0" && line != "1") return Fail("not a flag");
  *flag = line == "1";
  return true;
}

// Text left after the last expected line counts as one line too many.
bool StateFileReader::End() {
  if (rest_.empty()) return true;
  ++line_;
  return Fail("more than the file should hold");
}

// Always returns false so callers can return it directly; a later Fail overwrites the message.
bool StateFileReader::Fail(const std::string& what) {
  error_ = "line " + std::to_string(line_) + ": " + what;
  return false;
}

}  // namespace norvane
