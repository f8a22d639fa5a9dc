// The DNS client's cache flush, which dnsapi.dll exports without declaring
// it in the SDK's headers; callers load it at run time with LoadLibraryW and
// GetProcAddress.
#pragma once

#ifdef _WIN32
#define NORVANE_DNSAPI_CALL __stdcall
#else
#define NORVANE_DNSAPI_CALL
#endif

namespace platform {

inline constexpr wchar_t kDnsapiLibraryName[] = L"dnsapi.dll";
inline constexpr char kDnsFlushResolverCacheName[] = "DnsFlushResolverCache";

// BOOL DnsFlushResolverCache(void): empties the resolver cache; FALSE on
// failure.
using DnsFlushResolverCacheFunc = int NORVANE_DNSAPI_CALL();

}  // namespace platform
