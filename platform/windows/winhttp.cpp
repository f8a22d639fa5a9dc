/*
 * Wraps WinHTTP's session, connection and request calls with platform handle types and turns their
 * BOOL results into bool. A session from WinHttpOpen feeds WinHttpConnect, whose handle in turn
 * feeds WinHttpOpenRequest. The request is sent with WinHttpSendRequest, its response awaited with
 * WinHttpReceiveResponse, and each handle released with WinHttpCloseHandle. WinHttpCrackUrl hands
 * UrlComponents straight to Windows, which the size and offset asserts make possible.
 */
#include "platform/winhttp.h"

#include <windows.h>

#include <winhttp.h>

#include <cstddef>

namespace platform {

// Each assert ties a header constant to WinHTTP's own, so callers' values and error codes pass
// through untranslated.
static_assert(kWinHttpAccessTypeDefaultProxy == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
static_assert(kWinHttpAccessTypeNoProxy == WINHTTP_ACCESS_TYPE_NO_PROXY);
static_assert(kWinHttpAccessTypeNamedProxy == WINHTTP_ACCESS_TYPE_NAMED_PROXY);
static_assert(kWinHttpFlagSecure == WINHTTP_FLAG_SECURE);
static_assert(kInternetDefaultPort == INTERNET_DEFAULT_PORT);
static_assert(kInternetDefaultHttpPort == INTERNET_DEFAULT_HTTP_PORT);
static_assert(kInternetDefaultHttpsPort == INTERNET_DEFAULT_HTTPS_PORT);
static_assert(kErrorWinHttpTimeout == ERROR_WINHTTP_TIMEOUT);
static_assert(kErrorWinHttpInternalError == ERROR_WINHTTP_INTERNAL_ERROR);
static_assert(kErrorWinHttpInvalidUrl == ERROR_WINHTTP_INVALID_URL);
static_assert(kErrorWinHttpUnrecognizedScheme == ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
static_assert(kErrorWinHttpNameNotResolved == ERROR_WINHTTP_NAME_NOT_RESOLVED);
static_assert(kErrorWinHttpIncorrectHandleType == ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
static_assert(kErrorWinHttpIncorrectHandleState == ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
static_assert(kErrorWinHttpCannotConnect == ERROR_WINHTTP_CANNOT_CONNECT);
static_assert(kErrorWinHttpConnectionError == ERROR_WINHTTP_CONNECTION_ERROR);
static_assert(kErrorWinHttpInvalidServerResponse == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
static_assert(kErrorWinHttpSecureFailure == ERROR_WINHTTP_SECURE_FAILURE);

static_assert(kInternetSchemeHttp == INTERNET_SCHEME_HTTP);
static_assert(kInternetSchemeHttps == INTERNET_SCHEME_HTTPS);
// The size and the offset of each member used must match URL_COMPONENTS, because WinHttpCrackUrl
// reinterprets the caller's structure in place.
static_assert(sizeof(UrlComponents) == sizeof(URL_COMPONENTS));
static_assert(offsetof(UrlComponents, nScheme) == offsetof(URL_COMPONENTS, nScheme));
static_assert(offsetof(UrlComponents, lpszHostName) == offsetof(URL_COMPONENTS, lpszHostName));
static_assert(offsetof(UrlComponents, nPort) == offsetof(URL_COMPONENTS, nPort));
static_assert(offsetof(UrlComponents, lpszUrlPath) == offsetof(URL_COMPONENTS, lpszUrlPath));
static_assert(offsetof(UrlComponents, dwExtraInfoLength) ==
              offsetof(URL_COMPONENTS, dwExtraInfoLength));

namespace {

// The native handle is carried in the platform type unchanged.
HInternet FromNative(HINTERNET handle) {
  return static_cast<HInternet>(handle);
}

}  // namespace

HInternet WinHttpOpen(const wchar_t* userAgent, std::uint32_t accessType, const wchar_t* proxyName,
                      const wchar_t* proxyBypass, std::uint32_t flags) {
  return FromNative(::WinHttpOpen(userAgent, accessType, proxyName, proxyBypass, flags));
}

HInternet WinHttpConnect(HInternet session, const wchar_t* serverName, std::uint16_t serverPort,
                         std::uint32_t reserved) {
  // With kInternetDefaultPort, WinHTTP picks 80 or 443 according to whether the request is later
  // opened with the secure flag.
  return FromNative(::WinHttpConnect(session, serverName, serverPort, reserved));
}

// WinHttpOpenRequest takes the accept types as LPCWSTR*, without the inner
// const; it does not write through them.
HInternet WinHttpOpenRequest(HInternet connect, const wchar_t* verb, const wchar_t* objectName,
                             const wchar_t* version, const wchar_t* referrer,
                             const wchar_t* const* acceptTypes, std::uint32_t flags) {
  // The const_cast only removes a qualifier that WinHTTP's signature lacks.
  return FromNative(::WinHttpOpenRequest(connect, verb, objectName, version, referrer,
                                         const_cast<LPCWSTR*>(acceptTypes), flags));
}

bool WinHttpSetTimeouts(HInternet handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  // The four timeouts are in milliseconds and apply to the handle given.
  return ::WinHttpSetTimeouts(handle, resolveTimeout, connectTimeout, sendTimeout,
                              receiveTimeout) != FALSE;
}

bool WinHttpSendRequest(HInternet request, const wchar_t* headers, std::uint32_t headersLength,
                        void* optional, std::uint32_t optionalLength, std::uint32_t totalLength,
                        std::uintptr_t context) {
  // optional is the request body. totalLength may exceed optionalLength when the rest of the body
  // is written afterwards.
  return ::WinHttpSendRequest(request, headers, headersLength, optional, optionalLength,
                              totalLength, context) != FALSE;
}

// Expects a request on which WinHttpSendRequest has already succeeded.
bool WinHttpReceiveResponse(HInternet request, void* reserved) {
  return ::WinHttpReceiveResponse(request, reserved) != FALSE;
}

bool WinHttpCloseHandle(HInternet handle) {
  // Each of the request, connection and session handles is closed by its own call.
  return ::WinHttpCloseHandle(handle) != FALSE;
}

bool WinHttpCrackUrl(const wchar_t* url, std::uint32_t urlLength, std::uint32_t flags,
                     UrlComponents* components) {
  // A urlLength of 0 means url is null-terminated. The caller sets the structure size and per-part
  // lengths first, as URL_COMPONENTS requires.
  return ::WinHttpCrackUrl(url, urlLength, flags, reinterpret_cast<URL_COMPONENTS*>(components)) !=
         FALSE;
}

}  // namespace platform
