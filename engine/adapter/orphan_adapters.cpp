/*
 * Finds leftover Wintun network adapters and removes them. ListOrphans enumerates the
 * network-class devices with SetupAPI, reads each one's friendly name, description and instance
 * id, and keeps the ids that IsOrphanWintunAdapter accepts. RemoveOrphanWintunAdapters then opens
 * each kept id in its own fresh device info set and removes it through the class installer with
 * RemoveWintunDevice. All ids are collected before the first removal, so the enumerated set is not
 * changed while it is walked. WintunHolder::PurgeOrphanAdapters runs the sweep, logs the count and
 * pauses briefly when anything was removed.
 */
#include "engine/adapter/orphan_adapters.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/wintun_holder.h"
#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "engine/tunnel_values.h"
#include "engine/unicode_text.h"
#include "platform/clock.h"
#include "platform/handle.h"

namespace norvane {

namespace {

// An instance id holding this marker belongs to another vendor's adapter, and
// IsOrphanWintunAdapter never accepts it.
constexpr std::wstring_view kSparedVendorMarker = L"ExpressVPN";
// The persistent adapter's GUID as its device instance id carries it.
constexpr std::wstring_view kPersistentAdapterMarker = L"3F2A9C51-D47E-4B18-8E63-A5C0B7D2E914";
// Matched anywhere in the instance id, ASCII case folded, so "swd\wintun\" matches as well.
constexpr std::wstring_view kWintunMarker = L"SWD\\Wintun\\";
constexpr std::wstring_view kTun2socksMarker = L"tun2socks";
// Milliseconds of pause after a sweep that removed at least one adapter.
constexpr std::uint32_t kPauseAfterRemovalMs = 200;
// Property buffers of 512 bytes, the instance id buffer of 512 characters.
constexpr std::size_t kPropertyBufferBytes = 512;
// Counted in characters, the unit SetupDiGetDeviceInstanceIdW takes its buffer size in.
constexpr std::uint32_t kInstanceIdCapacity = 512;

// Only A to Z are folded; every other character, including letters outside ASCII, must match
// exactly.
wchar_t FoldAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Whether the text holds the marker, ASCII letters folded on both sides.
bool Contains(const wchar_t* text, std::wstring_view marker) {
  if (text == nullptr) return false;
  const std::wstring_view haystack(text);
  return std::search(haystack.begin(), haystack.end(), marker.begin(), marker.end(),
                     [](wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); }) !=
         haystack.end();
}

bool IsEmpty(const wchar_t* text) {
  return text == nullptr || *text == L'\0';
}

bool IsExactlyAdapterName(const wchar_t* name) {
  // Exact and case-sensitive, unlike Contains.
  return name != nullptr && std::wstring_view(name) == kTunAdapterNameWide.data();
}

// A property into a zero-filled buffer; left empty when it cannot be read.
std::wstring ReadProperty(platform::HDevInfo set, const platform::SpDevinfoData& device,
                          std::uint32_t property) {
  wchar_t buffer[kPropertyBufferBytes / sizeof(wchar_t)] = {};
  if (!platform::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr,
                                                   reinterpret_cast<std::uint8_t*>(buffer),
                                                   sizeof(buffer), nullptr)) {
    return {};
  }
  // A value that fills the buffer without a terminator is cut one character short rather than read
  // past the end.
  buffer[std::size(buffer) - 1] = L'\0';
  return buffer;
}

std::wstring ReadInstanceId(platform::HDevInfo set, const platform::SpDevinfoData& device) {
  wchar_t buffer[kInstanceIdCapacity] = {};
  // An id longer than the buffer fails the call and comes back empty, and an empty id matches no
  // marker.
  if (!platform::SetupDiGetDeviceInstanceIdW(set, &device, buffer, kInstanceIdCapacity, nullptr)) {
    return {};
  }
  return buffer;
}

std::vector<std::wstring> OrphanInstanceIds(platform::HDevInfo set) {
  std::vector<std::wstring> orphans;
  platform::SpDevinfoData device;
  // Runs until SetupDiEnumDeviceInfo rejects an index, normally the first one past the end of the
  // set.
  for (std::uint32_t index = 0; platform::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    const std::wstring name = ReadProperty(set, device, platform::kSpdrpFriendlyName);
    const std::wstring description = ReadProperty(set, device, platform::kSpdrpDeviceDesc);
    const std::wstring instanceId = ReadInstanceId(set, device);
    // An unreadable property reaches the test as an empty string, not as null.
    if (IsOrphanWintunAdapter(name.c_str(), description.c_str(), instanceId.c_str())) {
      orphans.push_back(instanceId);
    }
  }
  return orphans;
}

bool RemoveByInstanceId(const std::wstring& instanceId) {
  // A fresh, empty set for each id; opening the id adds just that one device to it.
  const platform::UniqueDevInfo set(platform::SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (!set.Holds()) return false;
  platform::SpDevinfoData device;
  // Removal is tried only when the id opens; either failure counts as not removed.
  return platform::SetupDiOpenDeviceInfoW(set.Get(), instanceId.c_str(), nullptr, 0, &device) &&
         RemoveWintunDevice(set.Get(), &device, instanceId.c_str());
}

// The instance ids of the orphans among the network devices; nothing, with
// the failure logged, when the devices cannot be listed.
std::vector<std::wstring> ListOrphans() {
  const platform::UniqueDevInfo set(
      platform::SetupDiGetClassDevsW(&platform::kGuidDevclassNet, nullptr, nullptr, 0));
  if (!set.Holds()) {
    WriteTunnelLog("WintunHolder: SetupDiGetClassDevs failed err=" +
                   std::to_string(platform::GetLastError()));
    return {};
  }
  return OrphanInstanceIds(set.Get());
}

}  // namespace

bool IsOrphanWintunAdapter(const wchar_t* friendlyName, const wchar_t* description,
                           const wchar_t* instanceId) {
  // The two spared markers are checked first, so an id carrying either is kept whatever its names
  // say.
  if (!IsEmpty(instanceId) && Contains(instanceId, kSparedVendorMarker)) return false;
  if (!IsEmpty(instanceId) && Contains(instanceId, kPersistentAdapterMarker)) return false;
  // False for an empty or unreadable instance id.
  const bool wintun = !IsEmpty(instanceId) && Contains(instanceId, kWintunMarker);
  // A name the adapter-name rule accepts but that is not the exact adapter name counts as an
  // orphan even without the Wintun marker.
  if (IsNorvaneAdapterName(friendlyName) && !IsExactlyAdapterName(friendlyName)) return true;
  // The exact adapter name counts only on a Wintun id.
  if (IsExactlyAdapterName(friendlyName)) return wintun;
  // Otherwise both are needed: a Wintun id, and the tun2socks marker in the name or the
  // description, e.g. a description holding "TUN2SOCKS" on an id holding "SWD\Wintun\".
  return wintun &&
         (Contains(friendlyName, kTun2socksMarker) || Contains(description, kTun2socksMarker));
}

int RemoveOrphanWintunAdapters() {
  const std::vector<std::wstring> orphans = ListOrphans();
  // Counts only the ids whose removal succeeded; ids that failed to open or to remove are left
  // out.
  int removed = 0;
  for (const std::wstring& instanceId : orphans) {
    if (RemoveByInstanceId(instanceId)) ++removed;
  }
  return removed;
}

bool RemoveWintunDevice(platform::HDevInfo deviceInfoSet, const platform::SpDevinfoData* device,
                        const wchar_t* instanceId) {
  platform::SpRemovedeviceParams params;
  params.ClassInstallHeader.InstallFunction = platform::kDifRemove;
  // Global scope removes the device from every hardware profile, so HwProfile is left at 0.
  params.Scope = platform::kDiRemoveDeviceGlobal;
  params.HwProfile = 0;
  // The byte size covers the whole removal structure, header included.
  if (!platform::SetupDiSetClassInstallParamsW(deviceInfoSet, device, &params.ClassInstallHeader,
                                               sizeof(params))) {
    WriteTunnelLog("WintunHolder: SetClassInstallParams failed for " + WideToUtf8(instanceId) +
                   " err=" + std::to_string(platform::GetLastError()));
    return false;
  }
  if (!platform::SetupDiCallClassInstaller(platform::kDifRemove, deviceInfoSet, device)) {
    // Read at once, before logging can change the thread's last error.
    const std::uint32_t error = platform::GetLastError();
    // A device that is already gone counts as removed: it falls through to the success log and
    // returns true.
    if (error != platform::kErrorNoSuchDevinst) {
      WriteTunnelLog("WintunHolder: DIF_REMOVE failed for " + WideToUtf8(instanceId) +
                     " err=" + std::to_string(error));
      return false;
    }
  }
  WriteTunnelLog("WintunHolder: removed orphan adapter " + WideToUtf8(instanceId));
  return true;
}

int WintunHolder::PurgeOrphanAdapters() {
  const int removed = RemoveOrphanWintunAdapters();
  // A sweep that removed nothing returns 0 at once, with no log and no pause.
  if (removed > 0) {
    WriteTunnelLog("WintunHolder: purged " + std::to_string(removed) + " orphan Wintun adapter(s)");
    platform::Sleep(kPauseAfterRemovalMs);
  }
  return removed;
}

}  // namespace norvane
