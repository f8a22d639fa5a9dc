// WinINet's per-connection options on Windows. The option structures share
// WinINet's layout and pass straight through.
#include "platform/wininet.h"

#include <windows.h>

#include <wininet.h>

#include <cstddef>

namespace platform {

// Each assert ties a header constant to WinINet's own, so option numbers and proxy types reach
// WinINet untranslated.
static_assert(kInternetOptionRefresh == INTERNET_OPTION_REFRESH);
static_assert(kInternetOptionSettingsChanged == INTERNET_OPTION_SETTINGS_CHANGED);
static_assert(kInternetOptionPerConnectionOption == INTERNET_OPTION_PER_CONNECTION_OPTION);
static_assert(kInternetPerConnFlags == INTERNET_PER_CONN_FLAGS);
static_assert(kInternetPerConnProxyServer == INTERNET_PER_CONN_PROXY_SERVER);
static_assert(kInternetPerConnProxyBypass == INTERNET_PER_CONN_PROXY_BYPASS);
static_assert(kInternetPerConnAutoconfigUrl == INTERNET_PER_CONN_AUTOCONFIG_URL);
static_assert(kInternetPerConnAutodiscoveryFlags == INTERNET_PER_CONN_AUTODISCOVERY_FLAGS);
static_assert(kProxyTypeDirect == PROXY_TYPE_DIRECT);
static_assert(kProxyTypeProxy == PROXY_TYPE_PROXY);
static_assert(kProxyTypeAutoProxyUrl == PROXY_TYPE_AUTO_PROXY_URL);
static_assert(kProxyTypeAutoDetect == PROXY_TYPE_AUTO_DETECT);
static_assert(kErrorInternetInvalidOption == ERROR_INTERNET_INVALID_OPTION);
static_assert(kErrorInternetBadOptionLength == ERROR_INTERNET_BAD_OPTION_LENGTH);

// Size and each used member's offset are checked separately, so a change in either layout stops
// the build instead of garbling the list WinINet reads.
static_assert(sizeof(InternetPerConnOption) == sizeof(INTERNET_PER_CONN_OPTIONW));
static_assert(offsetof(InternetPerConnOption, Value) == offsetof(INTERNET_PER_CONN_OPTIONW, Value));
static_assert(sizeof(InternetPerConnOptionList) == sizeof(INTERNET_PER_CONN_OPTION_LISTW));
static_assert(offsetof(InternetPerConnOptionList, pszConnection) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, pszConnection));
static_assert(offsetof(InternetPerConnOptionList, dwOptionCount) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionCount));
static_assert(offsetof(InternetPerConnOptionList, dwOptionError) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionError));
static_assert(offsetof(InternetPerConnOptionList, pOptions) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, pOptions));

bool InternetQueryOptionW(void* internet, std::uint32_t option, void* buffer,
                          std::uint32_t* bufferLength) {
  // The length goes in as the buffer's size and comes back as what WinINet wrote or needs. A null
  // bufferLength is sent as 0.
  DWORD length = bufferLength != nullptr ? *bufferLength : 0;
  const bool queried = ::InternetQueryOptionW(internet, option, buffer, &length) != FALSE;
  // Written back on failure too, so a buffer that is too small still tells the caller what size to
  // retry with.
  if (bufferLength != nullptr) *bufferLength = length;
  return queried;
}

bool InternetSetOptionW(void* internet, std::uint32_t option, void* buffer,
                        std::uint32_t bufferLength) {
  // The buffer and length go to WinINet unchanged.
  return ::InternetSetOptionW(internet, option, buffer, bufferLength) != FALSE;
}

// Per-connection option queries hand back strings that the caller releases here. Returns null when
// the memory was freed.
void* GlobalFree(void* memory) {
  return ::GlobalFree(memory);
}

}  // namespace platform
