// The system proxy of the account that runs the engine (WinINet's
// per-connection options of the LAN settings), pointed at proxy-only mode's
// SOCKS inbound for a session and put back as it was afterwards.
//
// Before its first change the account's options are saved, in memory and in
// a file of the account's own ("system_proxy_restore.v1" in its local
// application data), so that the options survive a crash of the process:
// the engine's next start in the account, its exit, and the next session
// put the saved ones back wherever the options still hold the crashed
// session's own value.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane {

// What a session changes: the flags, the proxy server and the bypass list.
struct ProxyOptions {
  std::uint32_t flags = 0;
  std::wstring server;
  std::wstring bypass;
  bool operator==(const ProxyOptions&) const = default;
};

// What the backup file holds: the options before the first change, and the
// value the session set.
struct ProxyBackup {
  ProxyOptions saved;
  ProxyOptions own;
  bool operator==(const ProxyBackup&) const = default;
};

// What goes back where the account still holds the session's own value:
// each option (each flag of the flags) that the session set and that still
// holds that value takes the saved one; what someone else changed stays.
ProxyOptions OptionsToPutBack(const ProxyOptions& current, const ProxyBackup& backup);

// The file's text, and back; a text that is not exactly such a record gives
// none.
std::string FormatProxyBackup(const ProxyBackup& backup);
std::optional<ProxyBackup> ParseProxyBackup(const std::string& text);

// The account's local application data folder + "\Norvane\system_proxy_restore.v1";
// empty when the shell cannot tell the folder.
std::wstring ProxyBackupPath();

class SystemProxy {
 public:
  // Saves the account's options before the first change, as Set does, so
  // that a Set of the same host and port that follows need not wait for the
  // backup to reach the disk. False when they could not be saved.
  bool Save(const std::string& host, std::uint16_t port);
  // Saves the account's options (once per change), then sets the flags to
  // direct plus proxy, the proxy text "socks=<host>:<port>" and the fixed
  // bypass list, and tells WinINet. False when nothing was set.
  bool Set(const std::string& host, std::uint16_t port);
  // Puts the saved options back and drops the backup; true when nothing
  // was to be done. Options that no longer hold the session's value were
  // changed by someone else meanwhile and are left as they are. A write
  // that fails keeps the backup as it was, for a later try.
  bool Restore();
  // Without a session of this object: puts back what a session that ended
  // without its stop left in the account, option by option as Restore
  // does, and drops its backup; a write that fails keeps the backup.
  bool RestoreLeftover();

 private:
  bool SaveBeforeFirstChange(const ProxyOptions& own);
  // Drops the backup, in memory and on disk.
  void Forget();

  std::mutex mutex_;
  std::optional<ProxyOptions> saved_;
  // The session's own value as the backup names it.
  ProxyOptions saved_own_;
  // What Set put in place; meaningful once applied_ is set.
  ProxyOptions own_;
  bool applied_ = false;
  // The UTF-16 texts of the last Set, with their terminating NULs; the
  // option list points into them.
  std::vector<wchar_t> proxy_server_buffer_;
  std::vector<wchar_t> proxy_bypass_buffer_;
};

}  // namespace norvane
