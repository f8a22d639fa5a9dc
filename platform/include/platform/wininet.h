// WinINet's per-connection options: the system proxy of the account that
// runs the process, as the Internet Options' LAN settings show it. Reached
// with a null internet handle, the options are the account's own and outlive
// the process; programs that follow the system proxy read them again once
// told that they changed.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// InternetQueryOptionW and InternetSetOptionW options.
inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr std::uint32_t kInternetOptionPerConnectionOption = 75;

// Per-connection options.
inline constexpr std::uint32_t kInternetPerConnFlags = 1;
inline constexpr std::uint32_t kInternetPerConnProxyServer = 2;
inline constexpr std::uint32_t kInternetPerConnProxyBypass = 3;
inline constexpr std::uint32_t kInternetPerConnAutoconfigUrl = 4;
inline constexpr std::uint32_t kInternetPerConnAutodiscoveryFlags = 5;

// The bits of kInternetPerConnFlags.
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 0x4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 0x8;

inline constexpr std::uint32_t kErrorInternetInvalidOption = 12009;
inline constexpr std::uint32_t kErrorInternetBadOptionLength = 12010;

// INTERNET_PER_CONN_OPTIONW: a number option holds dwValue, a text option
// pszValue (null for none).
struct InternetPerConnOption {
  std::uint32_t dwOption = 0;
  union {
    std::uint32_t dwValue;
    wchar_t* pszValue;
  } Value{};
};

// INTERNET_PER_CONN_OPTION_LISTW; dwSize is sizeof the structure, a null
// pszConnection names the LAN settings. A failed call names the option at
// fault by its index in dwOptionError.
struct InternetPerConnOptionList {
  std::uint32_t dwSize = sizeof(InternetPerConnOptionList);
  wchar_t* pszConnection = nullptr;
  std::uint32_t dwOptionCount = 0;
  std::uint32_t dwOptionError = 0;
  InternetPerConnOption* pOptions = nullptr;
};

// InternetQueryOptionW with a null handle. For
// kInternetOptionPerConnectionOption the buffer is an option list and
// *bufferLength its size; each text option comes back in memory of its own,
// null when the option holds no text, freed with GlobalFree. An unknown
// option fails with ERROR_INTERNET_INVALID_OPTION; a buffer too small for
// the list with ERROR_INSUFFICIENT_BUFFER, *bufferLength then the size
// needed.
bool InternetQueryOptionW(void* internet, std::uint32_t option, void* buffer,
                          std::uint32_t* bufferLength);

// InternetSetOptionW with a null handle. kInternetOptionPerConnectionOption
// writes the listed options, all or none of them (a length too small for the
// list fails with ERROR_INTERNET_BAD_OPTION_LENGTH); kInternetOptionSettingsChanged
// and kInternetOptionRefresh take no buffer and tell WinINet to read the
// settings again.
bool InternetSetOptionW(void* internet, std::uint32_t option, void* buffer,
                        std::uint32_t bufferLength);

// Frees memory that a query handed out; null is allowed. Returns null.
void* GlobalFree(void* memory);

// A text option a query handed out.
using UniqueGlobalText = Owned<NullableHandleFamily<wchar_t*, GlobalFree>>;

}  // namespace platform
