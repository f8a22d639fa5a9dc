// WinINet's per-connection options on the simulated machine: the LAN
// settings of the calling process's account in the "internet" document. Only
// the null internet handle and the LAN settings (no connection name) are
// modelled; the options are the five WinINet documents for them.
//
// Fault rules reach InternetQueryOptionW and InternetSetOptionW by the
// option's name ("PER_CONNECTION_OPTION", "SETTINGS_CHANGED", "REFRESH").
#include "platform/wininet.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/internet_settings.h"
#include "platform/sim/state.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::ProxySettings;

// Gives the texts that fault rules name options by; any other option becomes its decimal number.
std::string OptionName(std::uint32_t option) {
  switch (option) {
    case kInternetOptionRefresh:
      return "REFRESH";
    case kInternetOptionSettingsChanged:
      return "SETTINGS_CHANGED";
    case kInternetOptionPerConnectionOption:
      return "PER_CONNECTION_OPTION";
    default:
      return std::to_string(option);
  }
}

// Maps a per-connection option to its string field, or nullptr when it is not a string option;
// NumberOption does the same for numeric fields, and an option is known when either one returns
// non-null.
std::wstring* TextOption(ProxySettings& settings, std::uint32_t option) {
  switch (option) {
    case kInternetPerConnProxyServer:
      return &settings.proxyServer;
    case kInternetPerConnProxyBypass:
      return &settings.proxyBypass;
    case kInternetPerConnAutoconfigUrl:
      return &settings.autoconfigUrl;
    default:
      return nullptr;
  }
}

std::uint32_t* NumberOption(ProxySettings& settings, std::uint32_t option) {
  switch (option) {
    case kInternetPerConnFlags:
      return &settings.flags;
    case kInternetPerConnAutodiscoveryFlags:
      return &settings.autodiscoveryFlags;
    default:
      return nullptr;
  }
}

// The list the caller gave, when it is one the sim models; the last error
// otherwise: a query's buffer too small for the list is refused as every
// query's is, a set's with the option's own length error.
InternetPerConnOptionList* CheckedList(void* internet, void* buffer, std::uint32_t length,
                                       std::uint32_t lengthError) {
  // Only the null handle is modelled, so any real handle is refused as invalid.
  if (internet != nullptr) {
    sim::detail::SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (buffer == nullptr || length < sizeof(InternetPerConnOptionList)) {
    sim::detail::SetLastError(lengthError);
    return nullptr;
  }
  auto* list = static_cast<InternetPerConnOptionList*>(buffer);
  // dwSize must match exactly, a connection name is refused because only the LAN settings exist,
  // and a non-zero count needs an array.
  if (list->dwSize != sizeof(InternetPerConnOptionList) || list->pszConnection != nullptr ||
      (list->dwOptionCount != 0 && list->pOptions == nullptr)) {
    sim::detail::SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return list;
}

// The first option of the list that the LAN settings do not have.
std::optional<std::uint32_t> UnknownOption(const InternetPerConnOptionList& list) {
  // probe is only used for the non-null tests; the index of the first unknown option goes to
  // dwOptionError.
  ProxySettings probe;
  for (std::uint32_t i = 0; i < list.dwOptionCount; ++i) {
    const std::uint32_t option = list.pOptions[i].dwOption;
    if (TextOption(probe, option) == nullptr && NumberOption(probe, option) == nullptr) return i;
  }
  return std::nullopt;
}

wchar_t* CopyOut(const std::wstring& text) {
  // Empty text comes out as a null pointer, not an empty string. The copy is taken with malloc, so
  // the caller can release it with GlobalFree, which calls free.
  if (text.empty()) return nullptr;
  auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return copy;
}

bool QueryPerConnection(void* internet, void* buffer, std::uint32_t* bufferLength) {
  // A null length pointer counts as length 0 and fails the size check; after any failure the
  // needed size is written back whenever the pointer is present.
  InternetPerConnOptionList* list = CheckedList(
      internet, buffer, bufferLength != nullptr ? *bufferLength : 0, kErrorInsufficientBuffer);
  if (list == nullptr) {
    if (bufferLength != nullptr) *bufferLength = sizeof(InternetPerConnOptionList);
    return false;
  }
  // Unknown options are refused before anything is read, so on this failure no entry has been
  // filled.
  if (const std::optional<std::uint32_t> unknown = UnknownOption(*list)) {
    list->dwOptionError = *unknown;
    return sim::detail::Fail(kErrorInvalidParameter);
  }
  // The account's settings are read as a copy, outside any transaction, since nothing is written.
  ProxySettings settings = sim::Read<sim::InternetSettings>().For(sim::CurrentIdentity().account);
  for (std::uint32_t i = 0; i < list->dwOptionCount; ++i) {
    InternetPerConnOption& entry = list->pOptions[i];
    if (const std::wstring* text = TextOption(settings, entry.dwOption)) {
      entry.Value.pszValue = CopyOut(*text);
    } else {
      // UnknownOption has already made sure every option is text or number, so NumberOption is
      // non-null here.
      entry.Value.dwValue = *NumberOption(settings, entry.dwOption);
    }
  }
  return true;
}

bool SetPerConnection(void* internet, void* buffer, std::uint32_t bufferLength) {
  InternetPerConnOptionList* list =
      CheckedList(internet, buffer, bufferLength, kErrorInternetBadOptionLength);
  if (list == nullptr) return false;
  if (const std::optional<std::uint32_t> unknown = UnknownOption(*list)) {
    list->dwOptionError = *unknown;
    return sim::detail::Fail(kErrorInvalidParameter);
  }
  const sim::Account account = sim::CurrentIdentity().account;
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    ProxySettings& settings = transaction.Get<sim::InternetSettings>().For(account);
    for (std::uint32_t i = 0; i < list->dwOptionCount; ++i) {
      const InternetPerConnOption& entry = list->pOptions[i];
      // A null string sets the field to empty.
      if (std::wstring* text = TextOption(settings, entry.dwOption)) {
        *text = entry.Value.pszValue != nullptr ? entry.Value.pszValue : L"";
      } else {
        *NumberOption(settings, entry.dwOption) = entry.Value.dwValue;
      }
    }
    // changes counts each write; Notify copies it into announced or refreshed, so a test can see
    // whether a write was followed by both notifications.
    ++settings.changes;
    return sim::kTransactionSucceeded;
  });
  return result == sim::kTransactionSucceeded ? true : sim::detail::Fail(result);
}

bool Notify(void* internet, std::uint32_t option, void* buffer) {
  // Notifications take no buffer and work only on the null handle.
  if (internet != nullptr || buffer != nullptr) return sim::detail::Fail(kErrorInvalidParameter);
  const sim::Account account = sim::CurrentIdentity().account;
  // SETTINGS_CHANGED records the current change count in announced, REFRESH records it in
  // refreshed.
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    ProxySettings& settings = transaction.Get<sim::InternetSettings>().For(account);
    (option == kInternetOptionSettingsChanged ? settings.announced : settings.refreshed) =
        settings.changes;
    return sim::kTransactionSucceeded;
  });
  return result == sim::kTransactionSucceeded ? true : sim::detail::Fail(result);
}

}  // namespace

bool InternetQueryOptionW(void* internet, std::uint32_t option, void* buffer,
                          std::uint32_t* bufferLength) {
  // Faults are looked up by function and option name before any checks, so a rule can fail even a
  // call with bad arguments.
  if (const auto fault = sim::InjectedFault("InternetQueryOptionW", OptionName(option))) {
    return sim::detail::Fail(*fault);
  }
  // A query supports only the per-connection option.
  if (option != kInternetOptionPerConnectionOption) {
    return sim::detail::Fail(kErrorInternetInvalidOption);
  }
  return QueryPerConnection(internet, buffer, bufferLength);
}

bool InternetSetOptionW(void* internet, std::uint32_t option, void* buffer,
                        std::uint32_t bufferLength) {
  if (const auto fault = sim::InjectedFault("InternetSetOptionW", OptionName(option))) {
    return sim::detail::Fail(*fault);
  }
  switch (option) {
    case kInternetOptionPerConnectionOption:
      return SetPerConnection(internet, buffer, bufferLength);
    case kInternetOptionSettingsChanged:
    case kInternetOptionRefresh:
      return Notify(internet, option, buffer);
    default:
      return sim::detail::Fail(kErrorInternetInvalidOption);
  }
}

// Always returns null, as a successful GlobalFree does; this pairs with CopyOut's malloc.
void* GlobalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace platform
