// The name-resolution policy of a VPN-mode session: smart multi-homed name
// resolution and parallel A/AAAA queries of the Windows DNS client are
// switched off (two registry values set to 1) while the session runs, and
// put back afterwards from memory or, after a crash, from the file
// "smhnr_restore.v1" that the change writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace norvane {

struct SmhnrState {
  // The session's change is in force and the fields below hold the values
  // from before it.
  bool active = false;
  // Each value existed as a REG_DWORD before the change, with this value
  // (0 when it did not exist).
  bool had_smart_name_resolution = false;
  std::uint32_t smart_name_resolution = 0;
  bool had_parallel_a_aaaa = false;
  std::uint32_t parallel_a_aaaa = 0;

  // The restore rule: each value that existed gets its value back, each
  // that did not is deleted; a key that cannot be opened is skipped.
  void RestoreRegistry() const;
  // Writes the file while active ("v1" and the four fields, a line each,
  // LF), replacing it in one step, else deletes it; silent on failure.
  void SaveBackup() const;
  bool operator==(const SmhnrState&) const = default;
};

// The process's state of the change, guarded by g_smhnrMutex together with
// the registry values and the file. Taken after g_dnsStateMutex when both
// are held, never together with the DNS guard's lock.
extern SmhnrState g_smhnrState;
extern std::mutex g_smhnrMutex;

// Saves both values, sets them to 1, then writes the file.
void DisableSmhnrForSession();
// Puts the values back from g_smhnrState, else from the file; nothing when
// neither holds a change.
void RestoreSmhnrPolicy();

// The file's state (always active), into *state; false when there is no
// readable file, when its first line is not "v1" (the file is then moved
// aside under a name of its own, SetAsideUnknownStateFile), or when it is
// refused:
// one that is not whole and well formed (five lines, flags "0" or "1",
// values within 32 bits, 0 for a value that was not there) is logged and
// set aside for a person to look at.
bool ReadSmhnrBackup(SmhnrState* state);
void DeleteSmhnrBackup();
// ProductDataFolder() + "\smhnr_restore.v1".
std::wstring SmhnrBackupPath();

}  // namespace norvane
