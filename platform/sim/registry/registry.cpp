// The registry calls over the machine's "registry" document. Key handles are
// the process's own, as on Windows; what a handle may do is fixed when it is
// opened. A standard user reads HKEY_LOCAL_MACHINE but may not write below
// it: opening or creating a key with a write right, and creating a key at
// all, fail with ERROR_ACCESS_DENIED without administrator rights.
#include "platform/registry.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/handle.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/network.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace platform {

namespace {

using sim::Registry;
using sim::RegistryKeyEntry;
using sim::Transaction;

// Rights that count as writing: asking for any one of them in RegCreateKeyExW or RegOpenKeyExW
// needs administrator rights. RegSetValueExW and RegDeleteValueW also need kKeySetValue in the
// handle's stored access.
constexpr std::uint32_t kWriteRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;
// The WOW64 view bits pick a registry view rather than grant a right; paths here do not depend on
// them, so they are masked out before the access is stored with a handle.
constexpr std::uint32_t kViewFlags = kKeyWow6464Key | kKeyWow6432Key;
constexpr wchar_t kIpv6InterfacesKey[] =
    L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\"
    L"Interfaces\\";

// The IPv6 servers set by hand on the adapter, comma-separated, as netsh
// writes the interface's NameServer value.
std::wstring Ipv6NameServerText(const sim::Adapter& adapter) {
  // Example: servers A then B give "A,B". An adapter with no servers gives an empty string, so its
  // NameServer value is still written, as an empty REG_SZ.
  std::string text;
  for (const sim::Ipv6Address& server : adapter.ipv6DnsServers) {
    text += (text.empty() ? "" : ",") + sim::FormatIpv6(server);
  }
  return sim::WideFromUtf8(text);
}

// The registry as processes read it: the document, with the IPv6 stack's
// key of every adapter's interface as Windows keeps it, made from the
// network document at each read so that the two never differ.
Registry ReadRegistry() {
  // The result is held by value, so the derived keys below go only into this local copy, never
  // into the stored document; writes through Transact see only stored keys.
  Registry registry = sim::Read<Registry>();
  for (const sim::Adapter& adapter : sim::Read<sim::Network>().adapters) {
    // An adapter without a name has no interface key to put the value under.
    if (adapter.adapterName.empty()) continue;
    // Create adds any missing parent keys; the reference is used at once, before anything else can
    // grow the key list.
    RegistryKeyEntry& key =
        registry.Create(kIpv6InterfacesKey + sim::WideFromUtf8(adapter.adapterName));
    // SetValue replaces an existing NameServer value, so what is read always matches the network
    // document.
    key.SetValue(sim::StringValue(L"NameServer", Ipv6NameServerText(adapter)));
  }
  return registry;
}

// What a handle stands for: the key's full path and the rights granted when it was opened. Later
// calls check these instead of rechecking administrator rights.
struct OpenKey {
  std::wstring path;
  std::uint32_t access = 0;
};

// Process-wide handle table; every access to the map goes through the mutex.
class KeyTable {
 public:
  Hkey Add(OpenKey key) {
    std::lock_guard lock(mutex_);
    // The first handle is 0x104 and each later one is 4 higher, so handles are nonzero multiples
    // of four and a closed handle's number is not reused.
    next_ += 4;
    const Hkey handle = reinterpret_cast<Hkey>(next_);
    keys_.emplace(handle, std::move(key));
    return handle;
  }

  std::optional<OpenKey> Find(Hkey handle) {
    // The predefined HKEY_LOCAL_MACHINE handle is never stored. Its rights come from the caller's
    // administrator status at each call: full access or read only.
    if (handle == kHkeyLocalMachine) {
      return OpenKey{sim::kLocalMachineRoot, sim::HasAdminRights() ? kKeyAllAccess : kKeyRead};
    }
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(handle);
    if (found == keys_.end()) return std::nullopt;
    // Returns a copy, so the caller holds nothing that a concurrent Remove could invalidate.
    return found->second;
  }

  bool Remove(Hkey handle) {
    std::lock_guard lock(mutex_);
    // False for a handle never added or already closed; RegCloseKey turns that into
    // ERROR_INVALID_HANDLE.
    return keys_.erase(handle) == 1;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Hkey, OpenKey> keys_;
  std::uintptr_t next_ = 0x100;
};

// Never destroyed: exit-time destructors still make these calls.
KeyTable& Keys() {
  static KeyTable& table = *new KeyTable;
  return table;
}

// True if samDesired asks for any write right, even alongside read rights; KEY_READ together with
// kKeySetValue counts as a write.
bool WantsWrite(std::uint32_t samDesired) {
  return (samDesired & kWriteRights) != 0;
}

// The full path of subKey below the key; a path that starts with '\' names
// nothing. Empty components (a doubled or trailing '\') are skipped.
std::optional<std::wstring> SubKeyPath(const std::wstring& parent, const wchar_t* subKey) {
  std::wstring path = parent;
  // A null subKey names the parent key itself, and so does an empty string.
  if (subKey == nullptr) return path;
  const std::wstring_view rest(subKey);
  if (!rest.empty() && rest.front() == L'\\') return std::nullopt;
  std::size_t at = 0;
  // The <= lets the component after the last separator be taken; each pass takes the text up to
  // the next '\'. Example: parent P with subKey A, two '\', B, '\' yields P\A\B.
  while (at <= rest.size()) {
    std::size_t end = rest.find(L'\\', at);
    if (end == std::wstring_view::npos) end = rest.size();
    if (end > at) path = sim::RegistryPath(path, rest.substr(at, end - at));
    at = end + 1;
  }
  return path;
}

// Looks up a fault injected for this call name and subject. When one is set, the caller returns
// that status before touching the registry.
std::optional<LStatus> RegistryFault(const char* call, const std::wstring& subject) {
  return sim::InjectedFault(call, sim::Utf8FromWide(subject));
}

// The fault subject for a value is the key path with the value name appended; a null or empty
// name, meaning the default value, leaves just the key path.
std::wstring ValuePath(const std::wstring& key, const wchar_t* valueName) {
  return sim::RegistryPath(key, valueName == nullptr ? L"" : valueName);
}

// The open key the handle names with the right it needs, or the error.
std::optional<OpenKey> KeyWithRight(Hkey handle, std::uint32_t right, LStatus* status) {
  std::optional<OpenKey> key = Keys().Find(handle);
  if (!key) {
    *status = kErrorInvalidHandle;
  } else if ((key->access & right) != right) {
    *status = kErrorAccessDenied;
    key.reset();
  }
  return key;
}

}  // namespace

LStatus RegCreateKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                        std::uint32_t samDesired, Hkey* result, std::uint32_t* disposition) {
  // Any option bit other than the volatile bit is rejected; the volatile bit is accepted and not
  // otherwise looked at.
  if (subKey == nullptr || result == nullptr ||
      (options & ~kRegOptionVolatile) != kRegOptionNonVolatile) {
    return kErrorInvalidParameter;
  }
  const std::optional<OpenKey> parent = Keys().Find(key);
  if (!parent) return kErrorInvalidHandle;
  const std::optional<std::wstring> path = SubKeyPath(parent->path, subKey);
  if (!path) return kErrorBadPathname;
  // The fault is checked after the path resolves, so injected faults are keyed by the full key
  // path.
  if (const auto fault = RegistryFault("RegCreateKeyExW", *path)) return *fault;
  bool created = false;
  // The existence check and the creation run in one transaction, so no other writer can create or
  // delete the key between them.
  const LStatus status = sim::Transact([&](Transaction& transaction) -> LStatus {
    Registry& registry = transaction.Get<Registry>();
    const bool exists = registry.Exists(*path);
    // A standard user may open an existing key with read rights only. Creating a new key, or
    // asking for any write right, needs administrator rights.
    if ((!exists || WantsWrite(samDesired)) && !sim::HasAdminRights()) return kErrorAccessDenied;
    registry.Create(*path, &created);
    return kErrorSuccess;
  });
  if (status != kErrorSuccess) return status;
  *result = Keys().Add({*path, samDesired & ~kViewFlags});
  // created is true only when Create added the requested key itself, not merely its parents.
  if (disposition != nullptr) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
  return kErrorSuccess;
}

LStatus RegOpenKeyExW(Hkey key, const wchar_t* subKey, std::uint32_t options,
                      std::uint32_t samDesired, Hkey* result) {
  // Only options 0 is accepted. A null subKey opens another handle to the parent key.
  if (result == nullptr || options != 0) return kErrorInvalidParameter;
  const std::optional<OpenKey> parent = Keys().Find(key);
  if (!parent) return kErrorInvalidHandle;
  const std::optional<std::wstring> path = SubKeyPath(parent->path, subKey);
  if (!path) return kErrorBadPathname;
  if (const auto fault = RegistryFault("RegOpenKeyExW", *path)) return *fault;
  // Existence is checked against ReadRegistry, so the derived IPv6 interface keys can be opened.
  // It is tested before rights, so a missing key reports not found even to a standard user asking
  // for write.
  if (!ReadRegistry().Exists(*path)) return kErrorFileNotFound;
  if (WantsWrite(samDesired) && !sim::HasAdminRights()) return kErrorAccessDenied;
  *result = Keys().Add({*path, samDesired & ~kViewFlags});
  return kErrorSuccess;
}

LStatus RegCloseKey(Hkey key) {
  // The predefined handle is never in the table, so closing it always succeeds and it stays
  // usable.
  if (key == kHkeyLocalMachine) return kErrorSuccess;
  return Keys().Remove(key) ? kErrorSuccess : kErrorInvalidHandle;
}

LStatus RegDeleteKeyW(Hkey key, const wchar_t* subKey) {
  const std::optional<OpenKey> parent = Keys().Find(key);
  if (!parent) return kErrorInvalidHandle;
  // The handle is checked before subKey, so a bad handle is reported even when subKey is also
  // null.
  if (subKey == nullptr) return kErrorInvalidParameter;
  const std::optional<std::wstring> path = SubKeyPath(parent->path, subKey);
  if (!path) return kErrorBadPathname;
  if (const auto fault = RegistryFault("RegDeleteKeyW", *path)) return *fault;
  return sim::Transact([&](Transaction& transaction) -> LStatus {
    Registry& registry = transaction.Get<Registry>();
    if (!registry.Exists(*path)) return kErrorFileNotFound;
    // The root, a key that still has subkeys, and any delete by a standard user all give
    // ERROR_ACCESS_DENIED, so keys must be deleted leaf first.
    if (sim::IsRegistryRoot(*path) || !registry.SubkeyNames(*path).empty() ||
        !sim::HasAdminRights()) {
      return kErrorAccessDenied;
    }
    // Names compare ignoring ASCII case, so the entry matches however its path was spelled; its
    // values go with it.
    std::erase_if(registry.keys, [&](const RegistryKeyEntry& entry) {
      return sim::SameRegistryName(entry.path, *path);
    });
    return kErrorSuccess;
  });
}

LStatus RegEnumKeyExW(Hkey key, std::uint32_t index, wchar_t* name, std::uint32_t* nameLength) {
  LStatus status = kErrorSuccess;
  const std::optional<OpenKey> open = KeyWithRight(key, kKeyEnumerateSubKeys, &status);
  if (!open) return status;
  // Buffer arguments are checked only after the handle and its kKeyEnumerateSubKeys right.
  if (name == nullptr || nameLength == nullptr) return kErrorInvalidParameter;
  if (const auto fault = RegistryFault("RegEnumKeyExW", open->path)) return *fault;
  const Registry registry = ReadRegistry();
  // A key deleted after this handle was opened reports ERROR_KEY_DELETED rather than not found.
  if (!registry.Exists(open->path)) return kErrorKeyDeleted;
  // Names come back sorted ignoring ASCII case, so index i names the same key as long as the keys
  // are unchanged.
  const std::vector<std::wstring> names = registry.SubkeyNames(open->path);
  if (index >= names.size()) return kErrorNoMoreItems;
  const std::wstring& found = names[index];
  // *nameLength counts characters and must leave room for the terminator: "Tcpip6" (6) needs at
  // least 7. On success it is set to the length without the terminator; on ERROR_MORE_DATA it is
  // left as it was.
  if (found.size() >= *nameLength) return kErrorMoreData;
  found.copy(name, found.size());
  name[found.size()] = L'\0';
  *nameLength = static_cast<std::uint32_t>(found.size());
  return kErrorSuccess;
}

LStatus RegQueryValueExW(Hkey key, const wchar_t* valueName, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* dataSize) {
  LStatus status = kErrorSuccess;
  const std::optional<OpenKey> open = KeyWithRight(key, kKeyQueryValue, &status);
  if (!open) return status;
  // data without dataSize is rejected; dataSize alone asks only for the size.
  if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
  if (const auto fault = RegistryFault("RegQueryValueExW", ValuePath(open->path, valueName))) {
    return *fault;
  }
  const Registry registry = ReadRegistry();
  const RegistryKeyEntry* entry = registry.Find(open->path);
  // The root key exists without an entry, so any value looked up on it is not found rather than
  // reported as a deleted key.
  if (entry == nullptr && !registry.Exists(open->path)) return kErrorKeyDeleted;
  const sim::RegistryValue* value =
      entry == nullptr ? nullptr : entry->FindValue(valueName == nullptr ? L"" : valueName);
  if (value == nullptr) return kErrorFileNotFound;
  if (type != nullptr) *type = value->type;
  if (dataSize == nullptr) return kErrorSuccess;
  const auto size = static_cast<std::uint32_t>(value->data.size());
  // With data null the call only reports the size and succeeds. Example: a 10-byte value with
  // *dataSize 8 copies nothing, sets *dataSize to 10 and returns ERROR_MORE_DATA.
  const bool fits = data == nullptr || size <= *dataSize;
  if (data != nullptr && fits) std::memcpy(data, value->data.data(), size);
  *dataSize = size;
  return fits ? kErrorSuccess : kErrorMoreData;
}

LStatus RegSetValueExW(Hkey key, const wchar_t* valueName, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t dataSize) {
  LStatus status = kErrorSuccess;
  const std::optional<OpenKey> open = KeyWithRight(key, kKeySetValue, &status);
  if (!open) return status;
  // Zero-length data may be null; the value is then stored with no bytes.
  if (data == nullptr && dataSize != 0) return kErrorInvalidParameter;
  if (const auto fault = RegistryFault("RegSetValueExW", ValuePath(open->path, valueName)))
    return *fault;
  // The value is built outside the transaction; a null name sets the default value.
  sim::RegistryValue value{valueName == nullptr ? L"" : valueName, type, {}};
  if (dataSize != 0) value.data.assign(data, data + dataSize);
  return sim::Transact([&](Transaction& transaction) -> LStatus {
    Registry& registry = transaction.Get<Registry>();
    if (!registry.Exists(open->path)) return kErrorKeyDeleted;
    // Create returns the existing entry, or adds one for the root key, which can exist without an
    // entry.
    registry.Create(open->path).SetValue(std::move(value));
    return kErrorSuccess;
  });
}

LStatus RegDeleteValueW(Hkey key, const wchar_t* valueName) {
  LStatus status = kErrorSuccess;
  const std::optional<OpenKey> open = KeyWithRight(key, kKeySetValue, &status);
  if (!open) return status;
  if (const auto fault = RegistryFault("RegDeleteValueW", ValuePath(open->path, valueName)))
    return *fault;
  return sim::Transact([&](Transaction& transaction) -> LStatus {
    Registry& registry = transaction.Get<Registry>();
    RegistryKeyEntry* entry = registry.Find(open->path);
    if (entry == nullptr) {
      // No entry for a key that exists means the root with no stored values, so the value is not
      // found.
      return registry.Exists(open->path) ? kErrorFileNotFound : kErrorKeyDeleted;
    }
    return entry->DeleteValue(valueName == nullptr ? L"" : valueName) ? kErrorSuccess
                                                                      : kErrorFileNotFound;
  });
}

}  // namespace platform
