// The engine's state files in the product folder ("dns_restore.v1",
// "smhnr_restore.v1"): read whole within a bound, replaced in one step so
// that a crash leaves either the old file or the new one, and set aside for
// a person when their content is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dns/data_folder.h"

namespace norvane {

// Appends at most maxBytes + 1 bytes of the file to *bytes (enough to tell
// that it is larger), read through CreateFileW and ReadFile; false when it
// is missing or cannot be read.
bool ReadFileAtMost(const std::wstring& path, std::size_t maxBytes, std::string* bytes);

// The file's bytes, read through CreateFileW and ReadFile; false when it is
// missing or cannot be read, when it is a link (removed, logged), and when it holds more than
// maxBytes, which refuses it as RefuseStateFile does (what names the file in the log).
bool ReadStateFile(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                   std::string* bytes);
// The same for a file whose content changes the whole machine: also false
// when neither SYSTEM nor Administrators own it, logged and the file left
// as it is (a user may have planted it).
bool ReadMachineStateFile(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                          std::string* bytes);
// Whether SYSTEM or Administrators own the file or folder: what the engine
// makes as the service or as an administrator. Anything else may have been
// planted by a user of the machine.
bool OwnedBySystemOrAdministrators(const std::wstring& path);
// The text up to its first LF, or all of it.
std::string_view FirstLine(std::string_view text);

enum class StateFileWrite { kWritten, kNotOpened, kFailed };

// Writes the bytes to a file beside the path (path + ".new"), made afresh
// after whatever was there is removed, flushes it to the disk, then moves it
// into the path's place (MoveFileExW, replacing, write-through); the folder
// is created when missing. On failure the file at the path keeps its bytes.
StateFileWrite WriteStateFile(const std::wstring& path, const std::string& bytes);
// The same for a file whose content changes the whole machine, in the
// product data folder: an elevated process (SYSTEM, an administrator)
// secures the folder first (SecureDataFolder) and writes nothing when it
// cannot; another writes as WriteStateFile does.
StateFileWrite WriteMachineStateFile(const std::wstring& path, const std::string& bytes);

// Removes a link at the path, and at its companions (".new", ".refused")
// a link or an entry neither SYSTEM nor Administrators own, logged with
// what; the file itself, of another owner, is left for the reader to refuse.
void SweepStateFile(const std::wstring& path, const std::string& what, const LogLine& log);

// The name a refused file is set aside under: the path + ".refused".
std::wstring RefusedStateFilePath(const std::wstring& path);

// Moves the file to RefusedStateFilePath as WriteStateFile moves, replacing
// one set aside before, and logs what + " refused (" + reason + "); set aside as NAME", or
// "; it could not be set aside (MoveFileExW failed: N)".
void RefuseStateFile(const std::wstring& path, const std::string& what, const std::string& reason);

// For a file whose first line this build does not know (one of a later
// build, after a downgrade): moves it, never replacing anything, to the
// first free name of path + ".unknown-1" to ".unknown-99", so that neither
// this build's next write nor another such file can take its place, and
// logs line + "; set aside as NAME", or "; it could not be set aside (MoveFileExW failed: N)".
// True when it was moved.
bool SetAsideUnknownStateFile(const std::wstring& path, const std::string& line);

// ReadMachineStateFile of a file whose first line must be versionLine; a
// file of another version is set aside as SetAsideUnknownStateFile does,
// logged as what + " of an unknown version", and reads as none.
bool ReadMachineStateFileOfVersion(const std::wstring& path, std::size_t maxBytes,
                                   const std::string& what, std::string_view versionLine,
                                   std::string* bytes);

// Reads a state file's lines in order, as its writer leaves them: each line
// ends in LF, numbers are unsigned decimal without sign or leading zeros,
// flags "0" or "1". Each read is false, with the reason kept ("line N:
// what"), once the text is not so.
class StateFileReader {
 public:
  explicit StateFileReader(std::string_view text) : rest_(text) {}

  bool Line(std::string_view* line);
  // A number of at most max; beyond names a larger one in the reason.
  bool Number(std::uint64_t max, std::uint64_t* value,
              const std::string& beyond = "a number out of range");
  bool Number(std::uint32_t* value);
  bool Flag(bool* flag);
  // True when nothing follows the lines read.
  bool End();

  bool Fail(const std::string& what);
  const std::string& Error() const { return error_; }

 private:
  std::string_view rest_;
  std::size_t line_ = 0;
  std::string error_;
};

}  // namespace norvane
