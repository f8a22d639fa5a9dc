// WinHTTP: synchronous HTTP requests, optionally through a named proxy. The
// functions keep Windows' signatures and report failures through the last
// error with WinHTTP's ERROR_WINHTTP_* codes.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// HINTERNET: a session, a connection or a request; each is closed with
// WinHttpCloseHandle.
struct InternetHandleObject;
using HInternet = InternetHandleObject*;

// WinHttpOpen access types.
inline constexpr std::uint32_t kWinHttpAccessTypeDefaultProxy = 0;
inline constexpr std::uint32_t kWinHttpAccessTypeNoProxy = 1;
inline constexpr std::uint32_t kWinHttpAccessTypeNamedProxy = 3;

// WinHttpOpenRequest flag: the request uses TLS (https).
inline constexpr std::uint32_t kWinHttpFlagSecure = 0x00800000;

// INTERNET_DEFAULT_PORT: port 0 picks the scheme's own (80 or 443).
inline constexpr std::uint16_t kInternetDefaultPort = 0;
inline constexpr std::uint16_t kInternetDefaultHttpPort = 80;
inline constexpr std::uint16_t kInternetDefaultHttpsPort = 443;

inline constexpr std::uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr std::uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr std::uint32_t kErrorWinHttpInvalidUrl = 12005;
inline constexpr std::uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kErrorWinHttpNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorWinHttpIncorrectHandleType = 12018;
inline constexpr std::uint32_t kErrorWinHttpIncorrectHandleState = 12019;
inline constexpr std::uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr std::uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr std::uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorWinHttpSecureFailure = 12175;

// A session. With kWinHttpAccessTypeNamedProxy, proxyName is the proxy list
// ("host:port", or entries such as "http=host:port", separated by ';' or
// blanks) and proxyBypass the hosts reached directly (null for none). flags 0
// makes the session's calls synchronous.
HInternet WinHttpOpen(const wchar_t* userAgent, std::uint32_t accessType, const wchar_t* proxyName,
                      const wchar_t* proxyBypass, std::uint32_t flags);

// A connection to one server and port (kInternetDefaultPort for the scheme's
// own); nothing is sent before a request is.
HInternet WinHttpConnect(HInternet session, const wchar_t* serverName, std::uint16_t serverPort,
                         std::uint32_t reserved);

// A request on the connection. A null verb is "GET", a null object name "/",
// a null version the default HTTP version; referrer and acceptTypes may be
// null (WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES).
HInternet WinHttpOpenRequest(HInternet connect, const wchar_t* verb, const wchar_t* objectName,
                             const wchar_t* version, const wchar_t* referrer,
                             const wchar_t* const* acceptTypes, std::uint32_t flags);

// Time-outs in milliseconds for name resolution, connecting, sending and
// receiving; 0 or -1 waits without limit, less than -1 fails with
// ERROR_INVALID_PARAMETER.
bool WinHttpSetTimeouts(HInternet handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);

// Connects (through the proxy, if any) and sends the request with the
// additional headers (null for none; length -1 for a NUL-terminated text)
// and the optional body.
bool WinHttpSendRequest(HInternet request, const wchar_t* headers, std::uint32_t headersLength,
                        void* optional, std::uint32_t optionalLength, std::uint32_t totalLength,
                        std::uintptr_t context);

// Waits for the response's status line and headers.
bool WinHttpReceiveResponse(HInternet request, void* reserved);

bool WinHttpCloseHandle(HInternet handle);

using UniqueInternetHandle = Owned<NullableHandleFamily<HInternet, WinHttpCloseHandle>>;

// INTERNET_SCHEME values.
inline constexpr int kInternetSchemeHttp = 1;
inline constexpr int kInternetSchemeHttps = 2;

// URL_COMPONENTS. For each part, a buffer and its size in characters has the
// part copied in with a terminator (its length, without the terminator, comes
// back in the length field); a null buffer with a non-zero length gets a
// pointer into the URL and the part's length; a zero length leaves the part
// out. The extra information is the query and fragment ("?a=1#top").
struct UrlComponents {
  std::uint32_t dwStructSize = sizeof(UrlComponents);
  wchar_t* lpszScheme = nullptr;
  std::uint32_t dwSchemeLength = 0;
  int nScheme = 0;
  wchar_t* lpszHostName = nullptr;
  std::uint32_t dwHostNameLength = 0;
  std::uint16_t nPort = 0;
  wchar_t* lpszUserName = nullptr;
  std::uint32_t dwUserNameLength = 0;
  wchar_t* lpszPassword = nullptr;
  std::uint32_t dwPasswordLength = 0;
  wchar_t* lpszUrlPath = nullptr;
  std::uint32_t dwUrlPathLength = 0;
  wchar_t* lpszExtraInfo = nullptr;
  std::uint32_t dwExtraInfoLength = 0;
};

// Splits an http or https URL (urlLength 0: NUL-terminated) into its parts;
// the port is the scheme's own when the URL gives none. A scheme other than
// http and https fails with ERROR_WINHTTP_UNRECOGNIZED_SCHEME, a URL that
// cannot be split (no "://", no host, a bad port) with
// ERROR_WINHTTP_INVALID_URL, a part that does not fit its buffer with
// ERROR_INSUFFICIENT_BUFFER. With the extra information left out, a path
// that is asked for carries it.
bool WinHttpCrackUrl(const wchar_t* url, std::uint32_t urlLength, std::uint32_t flags,
                     UrlComponents* components);

}  // namespace platform
