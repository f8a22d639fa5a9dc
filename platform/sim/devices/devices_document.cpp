/*
 * Keeps the machine's stored device records and merges them with the network's adapters into one
 * device list. Each stored device is one "device" record line, written by EncodeBody and read back
 * through DecodeDevice. ListDevices adds a device for every adapter that names a device instance
 * id no stored record has, so readers see adapters as devices too. AddDevice and RemoveDevice keep
 * both sides in step: adding first removes anything with the same id, then a present device gets
 * an adapter, a Wintun one when its id starts with the Wintun enumerator. Instance ids and GUID
 * texts compare ignoring ASCII case throughout.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "machine/record_text.h"
#include "platform/sim/devices.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

constexpr std::string_view kWintunEnumerator = "SWD\\Wintun\\";

// Only a to z are folded; every other byte, UTF-8 bytes included, compares as it is.
char FoldAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A text shorter than the prefix never matches.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameInstanceId(text.substr(0, prefix.size()), prefix);
}

void DecodeDevice(RecordReader& reader, Device* device) {
  reader.Text("id", &device->instanceId);
  reader.Text("class", &device->classGuid);
  reader.Text("name", &device->friendlyName);
  reader.Text("desc", &device->description);
  reader.Flag("present", &device->present);
  std::string owner;
  reader.Text("owner", &owner);
  // An owner text that ParseOwner rejects marks the record's "owner" field bad; the fields before
  // and after it are still read.
  if (const std::optional<Owner> parsed = ParseOwner(owner)) {
    device->owner = *parsed;
  } else {
    reader.MarkBad("owner");
  }
  reader.Text("profile", &device->networkProfile);
}

// The adapter GUID a Wintun device's instance id carries ("SWD\Wintun\{...}").
std::string AdapterGuidOf(std::string_view instanceId) {
  // The last brace is taken, and ParseGuid needs exactly 38 characters, so any text after the
  // closing brace makes the parse fail.
  const std::size_t brace = instanceId.rfind('{');
  if (brace != std::string_view::npos) {
    if (const std::optional<Guid> guid = ParseGuid(instanceId.substr(brace))) {
      return FormatGuid(*guid);
    }
  }
  // An id without a parsable GUID gets a fresh random GUID, a different one on every call.
  return FormatGuid(NewGuid());
}

// Stands in for an adapter that has no stored record: the adapter's description serves as both
// name and description, and class and network profile stay empty.
Device DeviceOfAdapter(const Adapter& adapter) {
  Device device;
  device.instanceId = adapter.deviceInstanceId;
  device.friendlyName = adapter.description;
  device.description = adapter.description;
  device.present = true;
  device.owner = adapter.owner;
  return device;
}

bool ParseHex(std::string_view text, std::uint64_t* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  // The whole text must be hex digits: an empty text, a stray character or a value too large for
  // 64 bits fails.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Only stored devices are written; devices that ListDevices makes up from adapters are not.
std::string Devices::EncodeBody() const {
  std::string body;
  for (const Device& device : devices) {
    body += RecordWriter("device")
                .Text("id", device.instanceId)
                .Text("class", device.classGuid)
                .Text("name", device.friendlyName)
                .Text("desc", device.description)
                .Flag("present", device.present)
                .Text("owner", FormatOwner(device.owner))
                .Text("profile", device.networkProfile)
                .Line();
  }
  return body;
}

bool Devices::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, "device", &devices, DecodeDevice, error);
}

// A pid of 0 marks a device without an owner, which is always kept. Returns true when at least one
// device went, so the caller knows the state changed.
bool Devices::SweepDeadOwners() {
  return std::erase_if(devices, [](const Device& device) {
           return device.owner.pid != 0 && !IsAlive(device.owner);
         }) > 0;
}

bool SameInstanceId(std::string_view a, std::string_view b) {
  // Equal only at equal length, byte for byte after folding, so "swd\wintun" matches "SWD\Wintun".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

std::vector<Device> ListDevices(Transaction& transaction) {
  std::vector<Device> listed = transaction.Get<Devices>().devices;
  for (const Adapter& adapter : transaction.Get<Network>().adapters) {
    if (adapter.deviceInstanceId.empty()) continue;
    // A stored record wins over an adapter with the same id, so no device is listed twice.
    const bool stored = std::any_of(listed.begin(), listed.end(), [&](const Device& device) {
      return SameInstanceId(device.instanceId, adapter.deviceInstanceId);
    });
    if (!stored) listed.push_back(DeviceOfAdapter(adapter));
  }
  return listed;
}

std::optional<Device> FindDevice(Transaction& transaction, std::string_view instanceId) {
  // Searches the merged list, so a device known only through its adapter is found too; the first
  // match is returned.
  for (Device& device : ListDevices(transaction)) {
    if (SameInstanceId(device.instanceId, instanceId)) return std::move(device);
  }
  return std::nullopt;
}

bool RemoveDevice(Transaction& transaction, std::string_view instanceId) {
  const bool stored = std::erase_if(transaction.Get<Devices>().devices, [&](const Device& device) {
                        return SameInstanceId(device.instanceId, instanceId);
                      }) > 0;
  Network& network = transaction.Get<Network>();
  // The luids are gathered first so that RemoveAdapter does not change network.adapters while it
  // is being walked.
  std::vector<std::uint64_t> bound;
  for (const Adapter& adapter : network.adapters) {
    if (SameInstanceId(adapter.deviceInstanceId, instanceId)) bound.push_back(adapter.luid);
  }
  for (const std::uint64_t luid : bound) RemoveAdapter(network, luid);
  // True also when only adapters matched, as for a device that has no stored record.
  return stored || !bound.empty();
}

void AddDevice(Transaction& transaction, const Device& device) {
  // Removing first means no two records share an id in any case, and the old device's adapters go
  // away before new ones are made.
  RemoveDevice(transaction, device.instanceId);
  transaction.Get<Devices>().devices.push_back(device);
  // A device that is not present is stored but gets no adapter.
  if (!device.present) return;
  Network& network = transaction.Get<Network>();
  if (StartsWithIgnoringCase(device.instanceId, kWintunEnumerator)) {
    AddWintunAdapter(network, device.friendlyName, AdapterGuidOf(device.instanceId),
                     device.description, device.instanceId, device.owner);
    return;
  }
  Adapter adapter;
  // A device of any other enumerator gets an adapter under a fresh random GUID name.
  adapter.adapterName = FormatGuid(NewGuid());
  adapter.friendlyName = device.friendlyName;
  adapter.description = device.description;
  adapter.deviceInstanceId = device.instanceId;
  adapter.owner = device.owner;
  AddAdapter(network, std::move(adapter));
}

Guid NewGuid() {
  std::random_device random;
  Guid guid;
  guid.Data1 = random();
  guid.Data2 = static_cast<std::uint16_t>(random());
  // Version 4 layout: the top nibble of Data3 is set to 4 and the top two bits of Data4[0] to 10.
  guid.Data3 = static_cast<std::uint16_t>((random() & 0x0FFF) | 0x4000);
  for (std::uint8_t& byte : guid.Data4) byte = static_cast<std::uint8_t>(random());
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

std::string FormatGuid(const Guid& guid) {
  // 38 characters of braced, hyphenated upper-case hex plus the terminator.
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<Guid> ParseGuid(std::string_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  constexpr std::size_t kLength = 38;
  // Only the exact braced form with hyphens at 9, 14, 19 and 24 is accepted.
  if (text.size() != kLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  std::uint64_t parts[5] = {};
  constexpr std::size_t kStarts[5] = {1, 10, 15, 20, 25};
  constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (int i = 0; i < 5; ++i) {
    if (!ParseHex(text.substr(kStarts[i], kLengths[i]), &parts[i])) return std::nullopt;
  }
  Guid guid;
  guid.Data1 = static_cast<std::uint32_t>(parts[0]);
  guid.Data2 = static_cast<std::uint16_t>(parts[1]);
  guid.Data3 = static_cast<std::uint16_t>(parts[2]);
  // The fourth group's four digits fill Data4[0] and Data4[1], high byte first.
  guid.Data4[0] = static_cast<std::uint8_t>(parts[3] >> 8);
  guid.Data4[1] = static_cast<std::uint8_t>(parts[3]);
  for (int i = 0; i < 6; ++i) {
    // The twelve-digit group fills Data4[2] to Data4[7] from its high byte down: "0123456789AB"
    // gives 0x01 in Data4[2] and 0xAB in Data4[7].
    guid.Data4[2 + i] = static_cast<std::uint8_t>(parts[4] >> (8 * (5 - i)));
  }
  return guid;
}

}  // namespace platform::sim
