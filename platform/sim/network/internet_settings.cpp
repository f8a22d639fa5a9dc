/*
 * Converts the per-account proxy settings to and from text records. Each account becomes one
 * "account" record that names the account and carries its proxy fields. Decoding sends every
 * record to the desktop-user or system slot through For. EncodeBody writes the desktop user's line
 * before the system line. DecodeBody takes records in whatever order they arrive, so a later
 * record for the same account can overwrite fields read from an earlier one.
 */
#include "platform/sim/internet_settings.h"

#include "machine/record_text.h"
#include "platform/sim/text.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

// Wide-string fields are stored as UTF-8 so the record line stays narrow; ReadText reverses this
// on decode.
std::string AccountLine(Account account, const ProxySettings& settings) {
  return RecordWriter("account")
      .Text("name", AccountName(account))
      .Number("flags", settings.flags)
      .Text("server", Utf8FromWide(settings.proxyServer))
      .Text("bypass", Utf8FromWide(settings.proxyBypass))
      .Text("autoconfig", Utf8FromWide(settings.autoconfigUrl))
      .Number("autodiscovery", settings.autodiscoveryFlags)
      .Number("changes", settings.changes)
      .Number("announced", settings.announced)
      .Number("refreshed", settings.refreshed)
      .Line();
}

// value is always assigned from text, so it receives whatever reader.Text leaves there, starting
// from an empty string.
void ReadText(RecordReader& reader, std::string_view key, std::wstring* value) {
  std::string text;
  reader.Text(key, &text);
  *value = WideFromUtf8(text);
}

}  // namespace

// Every account other than kSystem is named "user", which ParseAccountName maps back to
// kDesktopUser.
std::string AccountName(Account account) {
  return account == Account::kSystem ? "system" : "user";
}

// Only the exact lowercase names are accepted; on false the account is left unchanged.
bool ParseAccountName(std::string_view text, Account* account) {
  if (text == "user") {
    *account = Account::kDesktopUser;
  } else if (text == "system") {
    *account = Account::kSystem;
  } else {
    return false;
  }
  return true;
}

// Any account other than kSystem selects the desktop-user slot; the const overload below follows
// the same rule.
ProxySettings& InternetSettings::For(Account account) {
  return account == Account::kSystem ? system : desktopUser;
}

const ProxySettings& InternetSettings::For(Account account) const {
  return account == Account::kSystem ? system : desktopUser;
}

std::string InternetSettings::EncodeBody() const {
  return AccountLine(Account::kDesktopUser, desktopUser) + AccountLine(Account::kSystem, system);
}

bool InternetSettings::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecords(
      body,
      [this](RecordReader& reader) {
        if (reader.Kind() != "account") return false;
        std::string name;
        reader.Text("name", &name);
        // Defaulting to the desktop user means that, after an unknown name is marked bad, the
        // remaining fields still have a slot to be read into.
        Account account = Account::kDesktopUser;
        if (!ParseAccountName(name, &account)) reader.MarkBad("name");
        ProxySettings& settings = For(account);
        reader.Number("flags", &settings.flags);
        ReadText(reader, "server", &settings.proxyServer);
        ReadText(reader, "bypass", &settings.proxyBypass);
        ReadText(reader, "autoconfig", &settings.autoconfigUrl);
        reader.Number("autodiscovery", &settings.autodiscoveryFlags);
        reader.Number("changes", &settings.changes);
        reader.Number("announced", &settings.announced);
        reader.Number("refreshed", &settings.refreshed);
        return true;
      },
      error);
}

}  // namespace platform::sim
