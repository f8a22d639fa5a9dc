/*
 * Keeps a backup record of the account's WinINet per-connection proxy options on disk, so that
 * each change can be undone even after a crash. Set first saves through SaveBeforeFirstChange and
 * then writes the session's options. Restore and RestoreLeftover compare the current options with
 * the record through OptionsToPutBack and write back only what still holds the session's value.
 * The record is a header line plus six "key value" lines: flags in decimal, texts as
 * percent-escaped UTF-8. mutex_ guards every public method of SystemProxy.
 */
#include "facade/system_proxy.h"

#include <iostream>

#include "engine/config/text_scan.h"
#include "engine/dns/state_file.h"
#include "engine/unicode_text.h"
#include "engine/windows_paths.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/toolhelp.h"
#include "platform/wininet.h"

namespace norvane {

namespace {

constexpr char kBackupHeader[] = "system_proxy_restore.v1";
constexpr char kBackupWhat[] = "system proxy backup";
// The longest text value taken back, in UTF-16 code units.
constexpr std::size_t kMaxBackupText = 32767;
// The read limit handed to ReadStateFile: 6 × (32767 × 3 + 32) = 589998 bytes.
constexpr std::size_t kMaxBackupFile = 6 * (kMaxBackupText * 3 + 32);
// Local names, loopback and the private IPv4 ranges 10.*, 172.16.*–172.31.* and 192.168.* bypass
// the SOCKS proxy.
constexpr char kBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Every PROXY_TYPE_* flag WinINet knows.
constexpr std::uint32_t kKnownProxyFlags = platform::kProxyTypeDirect | platform::kProxyTypeProxy |
                                           platform::kProxyTypeAutoProxyUrl |
                                           platform::kProxyTypeAutoDetect;

// '%', control characters and DEL as %XX, so that a value stays on its line.
std::string Escaped(const std::wstring& text) {
  std::string escaped;
  for (const char c : WideToUtf8(std::wstring_view(text))) {
    const auto byte = static_cast<unsigned char>(c);
    // For example a tab becomes "%09" and '%' becomes "%25"; the hex is uppercase, because
    // HexValue reads only uppercase.
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      escaped += '%';
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Lowercase hex gives -1, so a record that uses it is refused.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::wstring> Unescaped(std::string_view text) {
  std::string plain;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // A raw control character cannot come from Escaped, so its presence refuses the whole value.
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (text[at] != '%') {
      plain += text[at];
      continue;
    }
    // A '%' without two characters after it, such as a trailing "%4", is refused.
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[at + 1]);
    const int low = HexValue(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // A NUL would cut the value short where WinINet reads it.
    if (high == 0 && low == 0) return std::nullopt;
    plain += static_cast<char>(high * 16 + low);
    at += 2;
  }
  // A non-empty text that converts to nothing is taken as invalid UTF-8 and refused, as is one
  // longer than kMaxBackupText.
  std::wstring wide = Utf8ToWide(plain);
  if (wide.size() > kMaxBackupText || (wide.empty() && !plain.empty())) return std::nullopt;
  return wide;
}

// Reads "<key> <value>" from the line; false when the line is another one.
bool Field(std::string_view line, std::string_view key, std::string_view* value) {
  // For example the key "own-flags" reads "3" from "own-flags 3", an empty value from "own-flags "
  // and nothing from "own-flagsX 3".
  if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key ||
      line[key.size()] != ' ') {
    return false;
  }
  *value = line.substr(key.size() + 1);
  return true;
}

// A final '\n' adds no empty last line, so a full record of seven lines gives exactly seven
// entries, while an empty line inside stays an entry.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<ProxyOptions> QueryProxyOptions() {
  // A null handle asks for the options of the account's LAN settings.
  platform::InternetPerConnOption options[3];
  options[0].dwOption = platform::kInternetPerConnFlags;
  options[1].dwOption = platform::kInternetPerConnProxyServer;
  options[2].dwOption = platform::kInternetPerConnProxyBypass;
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 3;
  list.pOptions = options;
  std::uint32_t size = sizeof list;
  if (!platform::InternetQueryOptionW(nullptr, platform::kInternetOptionPerConnectionOption, &list,
                                      &size)) {
    return std::nullopt;
  }
  ProxyOptions current;
  current.flags = options[0].Value.dwValue;
  for (const auto& [text, option] :
       {std::pair{&current.server, &options[1]}, std::pair{&current.bypass, &options[2]}}) {
    // Each returned text is taken over by UniqueGlobalText; where it holds none, the member stays
    // empty.
    const platform::UniqueGlobalText owned(option->Value.pszValue);
    if (owned.Holds()) *text = owned.Get();
  }
  return current;
}

// InternetSetOptionW takes writable pointers, so each text is copied into its own NUL-terminated
// buffer.
std::vector<wchar_t> WithTerminator(const std::wstring& text) {
  std::vector<wchar_t> buffer(text.begin(), text.end());
  buffer.push_back(L'\0');
  return buffer;
}

// These two notifications make running WinINet users read the new settings again.
void NotifySettingsChanged() {
  platform::InternetSetOptionW(nullptr, platform::kInternetOptionSettingsChanged, nullptr, 0);
  platform::InternetSetOptionW(nullptr, platform::kInternetOptionRefresh, nullptr, 0);
}

// Writes the three options and tells WinINet; false when the write failed
// (nothing is told then). The texts must stay alive for the call.
bool ApplyProxyOptions(std::uint32_t flags, wchar_t* server, wchar_t* bypass) {
  platform::InternetPerConnOption options[3];
  options[0].dwOption = platform::kInternetPerConnFlags;
  options[0].Value.dwValue = flags;
  options[1].dwOption = platform::kInternetPerConnProxyServer;
  options[1].Value.pszValue = server;
  options[2].dwOption = platform::kInternetPerConnProxyBypass;
  options[2].Value.pszValue = bypass;
  platform::InternetPerConnOptionList list;
  list.dwOptionCount = 3;
  list.pOptions = options;
  if (!platform::InternetSetOptionW(nullptr, platform::kInternetOptionPerConnectionOption, &list,
                                    sizeof list)) {
    // The error code is logged; the options are left as they were.
    std::cerr << "InternetSetOptionW failed: " << platform::GetLastError() << std::endl;
    return false;
  }
  NotifySettingsChanged();
  return true;
}

bool ApplyProxyOptions(const ProxyOptions& options) {
  // The buffers live until the call returns, which is as long as WinINet needs them.
  std::vector<wchar_t> server = WithTerminator(options.server);
  std::vector<wchar_t> bypass = WithTerminator(options.bypass);
  return ApplyProxyOptions(options.flags, server.data(), bypass.data());
}

// A backup that is not exactly such a record is refused whole and set
// aside, and the options are then taken as they stand.
std::optional<ProxyBackup> LoadProxyBackup(const std::wstring& path) {
  // A missing file or a failed read gives none without setting anything aside; only a file read
  // but not parsed is refused.
  if (path.empty() || !PathExists(path)) return std::nullopt;
  std::string text;
  if (!ReadStateFile(path, kMaxBackupFile, kBackupWhat, &text)) return std::nullopt;
  std::optional<ProxyBackup> backup = ParseProxyBackup(text);
  if (!backup) RefuseStateFile(path, kBackupWhat, "not a system proxy backup");
  return backup;
}

bool StoreProxyBackup(const std::wstring& path, const ProxyBackup& backup) {
  // An empty path means the shell could not tell the folder; the store then fails, and Set changes
  // nothing.
  return !path.empty() && CreateFolderTree(ParentPath(path)) &&
         WriteStateFile(path, FormatProxyBackup(backup)) == StateFileWrite::kWritten;
}

void DeleteProxyBackup(const std::wstring& path) {
  if (!path.empty() && PathExists(path)) platform::DeleteFileW(path);
}

// The options a session on host and port sets; none when the texts cannot
// be converted.
std::optional<ProxyOptions> SessionOptions(const std::string& host, std::uint16_t port) {
  const std::wstring server = Utf8ToWide("socks=" + host + ":" + std::to_string(port));
  const std::wstring bypass = Utf8ToWide(kBypassList);
  // An empty result means a conversion failed.
  if (server.empty() || bypass.empty()) return std::nullopt;
  return ProxyOptions{platform::kProxyTypeDirect | platform::kProxyTypeProxy, server, bypass};
}

}  // namespace

ProxyOptions OptionsToPutBack(const ProxyOptions& current, const ProxyBackup& backup) {
  // changed holds the flags the account no longer has as the session set them. For example saved
  // {direct}, own {direct, proxy}, current {direct, proxy, auto-detect} gives changed
  // {auto-detect}, and back is {direct} plus {auto-detect}.
  const std::uint32_t changed = current.flags ^ backup.own.flags;
  ProxyOptions back;
  back.flags = (backup.saved.flags & ~changed) | (current.flags & changed);
  // A text goes back only while it still equals the session's own; any other value was set by
  // someone else and stays.
  back.server = current.server == backup.own.server ? backup.saved.server : current.server;
  back.bypass = current.bypass == backup.own.bypass ? backup.saved.bypass : current.bypass;
  return back;
}

std::string FormatProxyBackup(const ProxyBackup& backup) {
  return std::string(kBackupHeader) + "\nsaved-flags " + std::to_string(backup.saved.flags) +
         "\nsaved-server " + Escaped(backup.saved.server) + "\nsaved-bypass " +
         Escaped(backup.saved.bypass) + "\nown-flags " + std::to_string(backup.own.flags) +
         "\nown-server " + Escaped(backup.own.server) + "\nown-bypass " +
         Escaped(backup.own.bypass) + "\n";
}

std::optional<ProxyBackup> ParseProxyBackup(const std::string& text) {
  // A record that lacks its final newline, for example a cut-off write, is refused.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 7 || lines[0] != kBackupHeader) return std::nullopt;
  ProxyBackup backup;
  struct FlagsField {
    const char* key;
    std::uint32_t* value;
  };
  struct TextField {
    const char* key;
    std::wstring* value;
  };
  const FlagsField flags[] = {{"saved-flags", &backup.saved.flags},
                              {"own-flags", &backup.own.flags}};
  const TextField texts[] = {{"saved-server", &backup.saved.server},
                             {"saved-bypass", &backup.saved.bypass},
                             {"own-server", &backup.own.server},
                             {"own-bypass", &backup.own.bypass}};
  const std::size_t flagLines[] = {1, 4};
  const std::size_t textLines[] = {2, 3, 5, 6};
  for (int i = 0; i < 2; ++i) {
    std::string_view value;
    if (!Field(lines[flagLines[i]], flags[i].key, &value)) return std::nullopt;
    const std::optional<std::uint32_t> number = text_scan::WholeNumber<std::uint32_t>(value);
    // WholeNumber's refusal and any unknown flag bit both refuse the record.
    if (!number || (*number & ~kKnownProxyFlags) != 0) return std::nullopt;
    *flags[i].value = *number;
  }
  for (int i = 0; i < 4; ++i) {
    std::string_view value;
    if (!Field(lines[textLines[i]], texts[i].key, &value)) return std::nullopt;
    const std::optional<std::wstring> wide = Unescaped(value);
    if (!wide) return std::nullopt;
    *texts[i].value = *wide;
  }
  return backup;
}

std::wstring ProxyBackupPath() {
  wchar_t folder[platform::kMaxPath] = {};
  // A negative result is a failed HRESULT, which gives an empty path.
  if (platform::SHGetFolderPathW(platform::kCsidlLocalAppdata, platform::kShgfpTypeCurrent,
                                 folder) < 0) {
    return {};
  }
  return JoinPath(JoinPath(folder, L"Norvane"), L"system_proxy_restore.v1");
}

bool SystemProxy::Save(const std::string& host, std::uint16_t port) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<ProxyOptions> own = SessionOptions(host, port);
  // Only the backup is written; the account's options are left untouched.
  return own && SaveBeforeFirstChange(*own);
}

bool SystemProxy::Set(const std::string& host, std::uint16_t port) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<ProxyOptions> own = SessionOptions(host, port);
  // When the backup cannot be written, nothing is set.
  if (!own || !SaveBeforeFirstChange(*own)) return false;
  proxy_server_buffer_ = WithTerminator(own->server);
  proxy_bypass_buffer_ = WithTerminator(own->bypass);
  if (!ApplyProxyOptions(own->flags, proxy_server_buffer_.data(), proxy_bypass_buffer_.data())) {
    // When the write fails before any Set took effect, the backup just stored is dropped, because
    // the account never held the session's value; after an earlier Set it stays for Restore.
    if (!applied_) Forget();
    return false;
  }
  own_ = *own;
  applied_ = true;
  return true;
}

// The options to put back are those in place before this process first
// changed them, or, where they still hold the value a session that ended
// without its stop set, those that session saved. That session's backup is
// replaced only once the saved options are known, whether or not putting
// them back now worked.
bool SystemProxy::SaveBeforeFirstChange(const ProxyOptions& own) {
  const std::wstring path = ProxyBackupPath();
  if (saved_) {
    // Once saved, the backup is rewritten only when the session's value changes, for example a new
    // port; the saved options stay as first read.
    if (own != saved_own_ && !StoreProxyBackup(path, {*saved_, own})) return false;
    saved_own_ = own;
    return true;
  }
  std::optional<ProxyOptions> current = QueryProxyOptions();
  if (!current) return false;
  // A backup a crashed session left is put back first, so that the options saved now are the ones
  // before that session and not its own value.
  if (const std::optional<ProxyBackup> left = LoadProxyBackup(path)) {
    const ProxyOptions back = OptionsToPutBack(*current, *left);
    if (back != *current) {
      std::cerr << "Restoring the system proxy settings an earlier session left" << std::endl;
      // The result is not checked, and current takes back either way.
      ApplyProxyOptions(back);
      current = back;
    }
  }
  // When this store fails, Set changes nothing and the leftover file, if any, stays on disk.
  if (!StoreProxyBackup(path, {*current, own})) {
    std::cerr << "Could not save the system proxy settings; leaving them unchanged" << std::endl;
    return false;
  }
  saved_ = current;
  saved_own_ = own;
  return true;
}

void SystemProxy::Forget() {
  DeleteProxyBackup(ProxyBackupPath());
  // saved_own_ and own_ keep their values, but they mean nothing without saved_ and applied_.
  saved_.reset();
  applied_ = false;
}

bool SystemProxy::Restore() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Without a save there is nothing to undo.
  if (!saved_) return true;
  // After a Save whose Set never took effect, the options were not changed, so only the backup is
  // dropped.
  if (applied_) {
    const std::optional<ProxyOptions> current = QueryProxyOptions();
    if (!current) return false;
    const ProxyOptions back = OptionsToPutBack(*current, {*saved_, own_});
    // back differs from saved_ only where an option no longer held the session's value.
    if (back != *saved_) {
      std::cerr << "System proxy settings changed during the session; keeping those changes"
                << std::endl;
    }
    // A failed write returns before Forget, so the backup stays for a later try.
    if (back != *current && !ApplyProxyOptions(back)) return false;
  }
  Forget();
  return true;
}

bool SystemProxy::RestoreLeftover() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // This object's own session owns the backup then, so it is left to Restore.
  if (saved_) return true;
  const std::wstring path = ProxyBackupPath();
  const std::optional<ProxyBackup> left = LoadProxyBackup(path);
  if (!left) return true;
  const std::optional<ProxyOptions> current = QueryProxyOptions();
  // A failed query keeps the backup for a later call.
  if (!current) return false;
  const ProxyOptions back = OptionsToPutBack(*current, *left);
  if (back != *current) {
    std::cerr << "Restoring the system proxy settings an earlier session left" << std::endl;
    if (!ApplyProxyOptions(back)) return false;
  }
  DeleteProxyBackup(path);
  return true;
}

}  // namespace norvane
