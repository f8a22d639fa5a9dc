/*
 * Implements the device, network profile, registry and library commands. Changing commands check
 * their arguments first and then make a single change through Change, which reports a change that
 * returns false, or a state that cannot be stored, as a failure. The listing commands read the
 * state either inside a transaction (devices) or through sim::Read (profiles, registry). Registry
 * values print as text chosen by their type, and only REG_SZ and REG_DWORD values can be set.
 * DeviceCommands ties each command name to its argument syntax, its help line and its handler.
 */
#include "command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>

#include "messages.h"
#include "platform/registry.h"
#include "platform/sim/devices.h"
#include "platform/sim/libraries.h"
#include "platform/sim/network.h"
#include "platform/sim/network_profiles.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"

namespace {

namespace sim = platform::sim;

// A change of the machine; message says why it failed.
int Change(const std::function<bool(sim::Transaction&, std::string*)>& change) {
  // The change fills this only when it has a reason to give; it is read only if the transaction
  // does not succeed.
  std::string message;
  const std::uint32_t result = sim::Transact([&](sim::Transaction& transaction) {
    // A false return from the change is mapped to 1, a result other than kTransactionSucceeded, so
    // Transact reports it as unsuccessful.
    return change(transaction, &message) ? sim::kTransactionSucceeded : 1u;
  });
  if (result != sim::kTransactionSucceeded) {
    // A failure with no message from the change, such as a state that cannot be stored, gets the
    // generic text.
    return Failure(message.empty() ? "cannot store the machine's state" : message);
  }
  return 0;
}

// Returns the text for the first adapter whose device instance ID matches, with two leading spaces
// so it can follow the device's fields, or an empty string when the device has no adapter.
std::string AdapterOf(sim::Transaction& transaction, const std::string& instanceId) {
  for (const sim::Adapter& adapter : transaction.Get<sim::Network>().adapters) {
    if (!sim::SameInstanceId(adapter.deviceInstanceId, instanceId)) continue;
    return "  adapter \"" + adapter.friendlyName + "\" " +
           (sim::CarriesRoutes(adapter) ? "up" : "down");
  }
  return "";
}

int ListDevices() {
  // A transaction is opened only to read devices and adapters together; nothing in it is changed.
  sim::Transact([](sim::Transaction& transaction) {
    for (const sim::Device& device : sim::ListDevices(transaction)) {
      std::cout << device.instanceId << "  " << (device.present ? "present" : "absent") << "  \""
                << device.friendlyName << "\"  \"" << device.description << "\""
                << AdapterOf(transaction, device.instanceId);
      // A pid of 0 means nobody keeps the device, so the owner part is left out.
      if (device.owner.pid != 0) std::cout << "  kept by " << sim::FormatOwner(device.owner);
      std::cout << "\n";
    }
    // The lambda returns 1u, not kTransactionSucceeded, and the result of Transact is ignored, so
    // the listing returns 0 either way.
    return 1u;
  });
  return 0;
}

int AddDevice(const std::vector<std::string>& arguments) {
  // The ID is the first argument and is not checked here; options follow it.
  if (arguments.empty()) return Usage("device add needs an ID");
  sim::Device device;
  device.instanceId = arguments[0];
  device.present = true;
  // Options may come in any order, and a repeated --name or --desc keeps the last value: "X --name
  // A --absent --name B" gives an absent device named B.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--absent") {
      device.present = false;
    } else if ((option == "--name" || option == "--desc") && i + 1 < arguments.size()) {
      (option == "--name" ? device.friendlyName : device.description) = arguments[++i];
    } else {
      // This also catches --name or --desc as the last argument, where i + 1 equals the size and
      // no value is left.
      return Usage("unknown option or missing value: " + option);
    }
  }
  // The device is fully built before the transaction, so the change always returns true.
  return Change([&](sim::Transaction& transaction, std::string*) {
    sim::AddDevice(transaction, device);
    return true;
  });
}

int RemoveDevice(const std::vector<std::string>& arguments) {
  // Extra arguments are refused rather than ignored.
  if (arguments.size() != 1) return Usage("device remove needs an ID");
  // The message is set before the call because Change reads it only when RemoveDevice returns
  // false.
  return Change([&](sim::Transaction& transaction, std::string* message) {
    *message = "no such device: " + arguments[0];
    return sim::RemoveDevice(transaction, arguments[0]);
  });
}

int ListProfiles() {
  // Reads the stored registry without a transaction, because nothing is changed.
  const sim::Registry registry = sim::Read<sim::Registry>();
  for (const std::wstring& subkey : registry.SubkeyNames(sim::kNetworkProfilesKey)) {
    const sim::RegistryKeyEntry* key =
        registry.Find(sim::RegistryPath(sim::kNetworkProfilesKey, subkey));
    const sim::RegistryValue* name = key->FindValue(sim::kProfileNameValue);
    // A profile subkey without a ProfileName value prints as empty quotes.
    std::cout << sim::Utf8FromWide(subkey) << "  \""
              << (name == nullptr ? "" : sim::Utf8FromWide(sim::ValueText(*name))) << "\"\n";
  }
  return 0;
}

int AddProfile(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Usage("profile add needs a NAME");
  return Change([&](sim::Transaction& transaction, std::string*) {
    // Prints what AddNetworkProfile returns for the new profile, converted to UTF-8.
    std::cout << sim::Utf8FromWide(sim::AddNetworkProfile(transaction.Get<sim::Registry>(),
                                                          sim::WideFromUtf8(arguments[0])))
              << "\n";
    return true;
  });
}

// Maps a value type to its REG_ name; a type none of the cases names prints as REG_ followed by
// its decimal number.
std::string TypeName(std::uint32_t type) {
  switch (type) {
    case platform::kRegNone:
      return "REG_NONE";
    case platform::kRegSz:
      return "REG_SZ";
    case platform::kRegExpandSz:
      return "REG_EXPAND_SZ";
    case platform::kRegBinary:
      return "REG_BINARY";
    case platform::kRegDword:
      return "REG_DWORD";
    case platform::kRegMultiSz:
      return "REG_MULTI_SZ";
    case platform::kRegQword:
      return "REG_QWORD";
    default:
      return "REG_" + std::to_string(type);
  }
}

std::string DataText(const sim::RegistryValue& value) {
  // String types print their text; a REG_EXPAND_SZ value prints as stored, without expansion here.
  if (value.type == platform::kRegSz || value.type == platform::kRegExpandSz) {
    return sim::Utf8FromWide(sim::ValueText(value));
  }
  // A REG_DWORD whose data is not exactly four bytes falls through to the hex dump below.
  if (value.type == platform::kRegDword && value.data.size() == 4) {
    char text[16];
    // The data is little-endian: bytes 78 56 34 12 give "0x12345678". Byte 3 is cast to uint32
    // before the 24-bit shift so that a top byte of 0x80 or more does not shift into an int's sign
    // bit.
    std::snprintf(text, sizeof(text), "0x%x",
                  value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                      static_cast<std::uint32_t>(value.data[3]) << 24);
    return text;
  }
  std::string hex;
  // Two hex digits and the terminator.
  char byte[3];
  // Any other type, or empty data, prints as uppercase hex digits with no separators; empty data
  // prints nothing.
  for (const std::uint8_t b : value.data) {
    std::snprintf(byte, sizeof(byte), "%02X", b);
    hex += byte;
  }
  return hex;
}

// True when path is key itself or a key below it. The backslash check keeps "...\Software" from
// matching "...\SoftwareX", and the size check keeps path[key.size()] in range.
bool IsBelow(const std::wstring& path, const std::wstring& key) {
  return sim::SameRegistryName(path, key) ||
         (path.size() > key.size() && path[key.size()] == L'\\' &&
          sim::SameRegistryName(std::wstring_view(path).substr(0, key.size()), key));
}

int ShowRegistry(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Usage("registry takes at most one KEY");
  // With no argument, the whole of HKEY_LOCAL_MACHINE is shown.
  const std::wstring top =
      arguments.empty() ? sim::kLocalMachineRoot : sim::WideFromUtf8(arguments[0]);
  // Works on a copy of the stored keys so that it can filter and sort them.
  std::vector<sim::RegistryKeyEntry> keys = sim::Read<sim::Registry>().keys;
  std::erase_if(keys, [&](const sim::RegistryKeyEntry& key) { return !IsBelow(key.path, top); });
  // Sorts by plain wide-string order of the paths, so a parent key prints before the keys below
  // it.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const sim::RegistryKeyEntry& key : keys) {
    std::cout << sim::Utf8FromWide(key.path) << "\n";
    for (const sim::RegistryValue& value : key.values) {
      // An empty value name is the key's default value, shown as "(Default)" as reg query shows
      // it.
      std::cout << "    " << (value.name.empty() ? "(Default)" : sim::Utf8FromWide(value.name))
                << "    " << TypeName(value.type) << "    " << DataText(value) << "\n";
    }
    std::cout << "\n";
  }
  return 0;
}

// Expects KEY NAME TYPE VALUE, so arguments holds four entries (ChangeRegistry checks this for
// set). REG_SZ keeps VALUE as given. Any other type must be REG_DWORD with a decimal number, or a
// hex number after a lowercase "0x", that fits 32 bits: "0x1F" gives 31, while "0x", "12a" and
// "4294967296" give nullopt.
std::optional<sim::RegistryValue> ParseValue(const std::vector<std::string>& arguments) {
  const std::wstring name = sim::WideFromUtf8(arguments[1]);
  if (arguments[2] == "REG_SZ") return sim::StringValue(name, sim::WideFromUtf8(arguments[3]));
  std::uint32_t number = 0;
  const std::string& text = arguments[3];
  const bool hex = text.starts_with("0x");
  const char* begin = text.data() + (hex ? 2 : 0);
  const auto [end, error] =
      std::from_chars(begin, text.data() + text.size(), number, hex ? 16 : 10);
  // The type is checked only after parsing, so every type other than REG_SZ and REG_DWORD also
  // ends in nullopt.
  if (arguments[2] != "REG_DWORD" || error != std::errc() || end != text.data() + text.size() ||
      begin == end) {
    return std::nullopt;
  }
  return sim::DwordValue(name, number);
}

int ChangeRegistry(const std::string& action, const std::vector<std::string>& arguments) {
  const bool set = action == "set";
  // set takes KEY NAME TYPE VALUE and delete takes KEY NAME, with the action already removed by
  // Registry.
  if (arguments.size() != (set ? 4u : 2u)) {
    return Usage(set ? "registry set needs KEY NAME TYPE VALUE" : "registry delete needs KEY NAME");
  }
  const std::wstring key = sim::WideFromUtf8(arguments[0]);
  // A plain, case-sensitive prefix test on the key as typed.
  if (!key.starts_with(sim::kLocalMachineRoot)) {
    return Usage("the machine's registry has HKEY_LOCAL_MACHINE only: " + arguments[0]);
  }
  // The value is parsed before the transaction, so bad input ends as a usage error without
  // touching the machine.
  const std::optional<sim::RegistryValue> value = set ? ParseValue(arguments) : std::nullopt;
  if (set && !value) return Usage("not a REG_SZ or REG_DWORD value: " + arguments[3]);
  return Change([&](sim::Transaction& transaction, std::string* message) {
    sim::Registry& registry = transaction.Get<sim::Registry>();
    if (set) {
      // Create makes the key if it is missing, and SetValue is expected to replace a value of the
      // same name.
      registry.Create(key).SetValue(*value);
      return true;
    }
    *message = "no such value: " + arguments[1];
    sim::RegistryKeyEntry* entry = registry.Find(key);
    return entry != nullptr && entry->DeleteValue(sim::WideFromUtf8(arguments[1]));
  });
}

int Registry(const std::vector<std::string>& arguments) {
  // Only set and delete are actions; any other first argument is taken as the KEY to show.
  if (!arguments.empty() && (arguments[0] == "set" || arguments[0] == "delete")) {
    return ChangeRegistry(arguments[0], {arguments.begin() + 1, arguments.end()});
  }
  return ShowRegistry(arguments);
}

int PlaceLibrary(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return Usage("library needs WINPATH and NAME");
  // The Windows path is converted to wide text, while NAME stays as typed.
  if (!sim::PlaceSimLibrary(sim::WideFromUtf8(arguments[0]), arguments[1])) {
    return Failure("cannot place the library " + arguments[1] + " at " + arguments[0]);
  }
  return 0;
}

// Drops the action word in front of the arguments; empty input stays empty.
std::vector<std::string> Rest(const std::vector<std::string>& arguments) {
  return {arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()};
}

}  // namespace

// Each entry gives name, argument syntax, help line and handler, in the order the help prints
// them.
std::vector<Command> DeviceCommands() {
  return {
      {"devices", "", "print the network devices as SetupAPI lists them, with their adapters",
       [](const std::vector<std::string>& arguments) {
         // Any argument after "devices" is a usage error.
         return arguments.empty() ? ListDevices() : Usage("devices takes no arguments");
       }},
      {"device", "add ID [--name TEXT] [--desc TEXT] [--absent] | remove ID",
       "add a network device (a present one gets its adapter, a Wintun one for an "
       "SWD\\Wintun\\{GUID} id), or remove one with its adapter",
       [](const std::vector<std::string>& arguments) {
         // No action, or an unknown one, falls through to the usage message.
         const std::string action = arguments.empty() ? "" : arguments[0];
         if (action == "add") return AddDevice(Rest(arguments));
         if (action == "remove") return RemoveDevice(Rest(arguments));
         return Usage("device takes add ID [OPTIONS] or remove ID");
       }},
      {"profiles", "", "print the network profiles: subkey and ProfileName",
       [](const std::vector<std::string>& arguments) {
         return arguments.empty() ? ListProfiles() : Usage("profiles takes no arguments");
       }},
      {"profile", "add NAME", "add a network profile named NAME",
       [](const std::vector<std::string>& arguments) {
         // add is the only action; the remaining argument is the NAME.
         if (arguments.empty() || arguments[0] != "add") return Usage("profile takes add NAME");
         return AddProfile(Rest(arguments));
       }},
      {"registry", "[KEY] | set KEY NAME REG_SZ|REG_DWORD VALUE | delete KEY NAME",
       "print the keys and values below KEY (HKEY_LOCAL_MACHINE) as reg query /s does, set a "
       "value (creating its key) or delete one",
       Registry},
      {"library", "WINPATH NAME", "place the sim's library NAME (wintun) at WINPATH", PlaceLibrary},
  };
}
