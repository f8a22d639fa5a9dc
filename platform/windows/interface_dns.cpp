// An interface's DNS settings on Windows. MinGW-w64's headers lack
// GetInterfaceDnsSettings, and Windows has it only from Windows 10 version
// 2004 on: it is looked up in iphlpapi.dll at its first use, with the
// structure as Windows documents it, so that the programs still start where
// it is missing.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <bit>
#include <cstddef>

#include "platform/iphlpapi.h"

namespace platform {

static_assert(sizeof(Guid) == sizeof(GUID));
// DNS_INTERFACE_SETTINGS as Windows documents it: the 64-bit Flags after
// the version, then three strings, four ULONGs and a string.
static_assert(sizeof(DnsInterfaceSettings) == 64);
static_assert(offsetof(DnsInterfaceSettings, NameServer) == 24);
static_assert(offsetof(DnsInterfaceSettings, ProfileNameServer) == 56);

namespace {

using GetSettingsFunc = DWORD WINAPI(GUID, DnsInterfaceSettings*);
using FreeSettingsFunc = VOID WINAPI(DnsInterfaceSettings*);

struct SettingsCalls {
  GetSettingsFunc* get = nullptr;
  FreeSettingsFunc* free = nullptr;
};

const SettingsCalls& Calls() {
  static const SettingsCalls calls = [] {
    SettingsCalls found;
    if (const HMODULE library = ::LoadLibraryW(L"iphlpapi.dll")) {
      found.get = reinterpret_cast<GetSettingsFunc*>(
          reinterpret_cast<void*>(::GetProcAddress(library, "GetInterfaceDnsSettings")));
      found.free = reinterpret_cast<FreeSettingsFunc*>(
          reinterpret_cast<void*>(::GetProcAddress(library, "FreeInterfaceDnsSettings")));
    }
    return found;
  }();
  return calls;
}

}  // namespace

std::uint32_t ConvertInterfaceLuidToGuid(std::uint64_t luid, Guid* guid) {
  if (guid == nullptr) return ERROR_INVALID_PARAMETER;
  NET_LUID netLuid;
  netLuid.Value = luid;
  GUID converted;
  const DWORD result = ::ConvertInterfaceLuidToGuid(&netLuid, &converted);
  if (result == NO_ERROR) *guid = std::bit_cast<Guid>(converted);
  return result;
}

std::uint32_t GetInterfaceDnsSettings(const Guid& interfaceGuid, DnsInterfaceSettings* settings) {
  const SettingsCalls& calls = Calls();
  if (calls.get == nullptr || calls.free == nullptr) return ERROR_PROC_NOT_FOUND;
  return calls.get(std::bit_cast<GUID>(interfaceGuid), settings);
}

void FreeInterfaceDnsSettings(DnsInterfaceSettings* settings) {
  if (Calls().free != nullptr) Calls().free(settings);
}

}  // namespace platform
