/*
 * Reads and rewrites Windows adapter DNS and metric settings. Hand-set servers come from
 * GetInterfaceDnsSettings for IPv4 and from the Tcpip6 registry key for IPv6. Both are normalized
 * through an inet_pton and inet_ntop round trip and then deduplicated. The netsh builders only
 * compose command lines, with the adapter name quoted inside name=, and IsSafeAdapterName screens
 * a name by its characters beforehand.
 */
#include "engine/dns/adapter_dns.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/registry.h"
#include "platform/winsock.h"

namespace norvane {

namespace {

std::string Family(bool ipv6) {
  return ipv6 ? "ipv6" : "ipv4";
}

// For example, (false, "set", "Wi-Fi") gives netsh interface ipv4 set dns name="Wi-Fi".
std::string Interface(bool ipv6, const std::string& verb, const std::string& name) {
  return "netsh interface " + Family(ipv6) + " " + verb + " dns name=\"" + name + "\"";
}

int AddressFamily(bool ipv6) {
  return ipv6 ? platform::kAfInet6 : platform::kAfInet;
}

// The address in inet_ntop's form; nullopt for what is no address of the
// family, or the unspecified one.
std::optional<std::string> CanonicalServer(const std::string& text, bool ipv6) {
  // Room for an In6Addr, aligned for an InAddr.
  alignas(platform::InAddr) std::uint8_t address[sizeof(platform::In6Addr)] = {};
  // The round trip rewrites an address in inet_ntop's form: "0:0:0:0:0:0:0:1" comes back as "::1".
  // Text that fails to parse yields nullopt.
  char canonical[platform::kInet6AddrStrLen] = {};
  if (platform::inet_pton(AddressFamily(ipv6), text.c_str(), address) != 1 ||
      platform::inet_ntop(AddressFamily(ipv6), address, canonical, sizeof canonical) == nullptr) {
    return std::nullopt;
  }
  const std::string server = canonical;
  if (server == (ipv6 ? "::" : "0.0.0.0")) return std::nullopt;
  return server;
}

bool IsNameServerSeparator(wchar_t c) {
  return c == L',' || c == L' ';
}

// The servers a NameServer setting lists, in their order.
std::vector<std::string> NameServerList(const wchar_t* text, bool ipv6) {
  std::vector<std::string> servers;
  if (text == nullptr) return servers;
  const std::wstring_view all(text);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(at), all.end(),
                                         IsNameServerSeparator) -
                            all.begin();
    std::string token;
    for (const wchar_t c : all.substr(at, end - at)) {
      token += c < 0x80 ? static_cast<char>(c) : '?';
    }
    if (const std::optional<std::string> server = CanonicalServer(token, ipv6)) {
      servers.push_back(*server);
    }
    // When no separator is left, end equals the size and the loop ends.
    at = end + 1;
  }
  return WithoutRepeats(servers);
}

// Hand-set IPv6 servers: Windows keeps them, as netsh writes them, in the
// NameServer value of the interface's key under the IPv6 stack's
// parameters. GetInterfaceDnsSettings is asked with its Flags left empty on
// input, as its documentation asks, and so reports IPv4's.
constexpr wchar_t kIpv6InterfacesKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";
// The value's size is checked against this bound before any buffer is allocated.
constexpr wchar_t kNameServerValue[] = L"NameServer";
// A list of servers far longer than any interface holds.
constexpr std::uint32_t kLongestNameServerBytes = 65536;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as the interface's key is named.
std::wstring GuidText(const platform::Guid& guid) {
  // Hex digits are upper-case, the form the interface's key name takes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

// The interface's IPv6 NameServer value; empty when it has none, nullopt
// when its key cannot be read or the value is no string of bounded length.
std::optional<std::wstring> Ipv6NameServerValue(const platform::Guid& guid) {
  platform::UniqueHkey key;
  const std::wstring path = kIpv6InterfacesKey + GuidText(guid);
  if (platform::RegOpenKeyExW(platform::kHkeyLocalMachine, path.c_str(), 0,
                              platform::kKeyQueryValue, key.Put()) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  const platform::LStatus sized =
      platform::RegQueryValueExW(key.Get(), kNameServerValue, &type, nullptr, &size);
  // A missing value means no hand-set servers, so the result is an empty list rather than a
  // failure.
  if (sized == platform::kErrorFileNotFound) return std::wstring();
  if (sized != platform::kErrorSuccess || type != platform::kRegSz ||
      size > kLongestNameServerBytes) {
    return std::nullopt;
  }
  // One extra zero wchar_t terminates the text even when the stored value lacks its own
  // terminator.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (platform::RegQueryValueExW(key.Get(), kNameServerValue, &type,
                                 reinterpret_cast<std::uint8_t*>(text.data()),
                                 &size) != platform::kErrorSuccess ||
      type != platform::kRegSz) {
    return std::nullopt;
  }
  return std::wstring(text.data());
}

}  // namespace

std::optional<platform::MibIpInterfaceRow> ReadIpv4Interface(std::uint32_t ifIndex) {
  platform::MibIpInterfaceRow row;
  // The entry is initialized first so that only Family and InterfaceIndex need to be filled before
  // the lookup.
  platform::InitializeIpInterfaceEntry(&row);
  row.Family = platform::kAfInet;
  row.InterfaceIndex = ifIndex;
  if (platform::GetIpInterfaceEntry(&row) != platform::kNoError) return std::nullopt;
  return row;
}

bool WriteInterfaceMetric(platform::MibIpInterfaceRow row, bool useAutomaticMetric,
                          std::uint32_t metric) {
  // The row is a copy, so the caller's row keeps its old metric.
  row.UseAutomaticMetric = useAutomaticMetric;
  row.Metric = metric;
  return platform::SetIpInterfaceEntry(row) == platform::kNoError;
}

// nullopt marks a failed read, while an empty list means no hand-set servers.
std::optional<std::vector<std::string>> HandSetDnsServers(std::uint64_t luid, bool ipv6) {
  platform::Guid guid;
  if (platform::ConvertInterfaceLuidToGuid(luid, &guid) != platform::kNoError) return std::nullopt;
  if (ipv6) {
    const std::optional<std::wstring> text = Ipv6NameServerValue(guid);
    if (!text) return std::nullopt;
    return NameServerList(text->c_str(), true);
  }
  platform::DnsInterfaceSettings settings;
  if (platform::GetInterfaceDnsSettings(guid, &settings) != platform::kNoError) return std::nullopt;
  std::vector<std::string> servers = NameServerList(settings.NameServer, ipv6);
  // The servers are copied out before the settings are freed.
  platform::FreeInterfaceDnsSettings(&settings);
  return servers;
}

bool IsCanonicalServer(const std::string& text, bool ipv6) {
  // True only when the text is already in inet_ntop's form and not the unspecified address:
  // "::0001" is false, "::1" is true.
  return CanonicalServer(text, ipv6) == text;
}

std::vector<std::string> WithoutRepeats(const std::vector<std::string>& servers) {
  std::vector<std::string> once;
  for (const std::string& server : servers) {
    // The first occurrence keeps its place; each server is checked against all those kept, so the
    // cost grows with the square of the count.
    if (std::find(once.begin(), once.end(), server) == once.end()) once.push_back(server);
  }
  return once;
}

bool IsSafeAdapterName(const std::string& name) {
  // A trailing backslash would sit right before the closing quote of name="...". Quotes, percent
  // signs and control bytes are refused anywhere in the name.
  if (name.empty() || name.back() == '\\') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '%' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string SetStaticDnsCommand(bool ipv6, const std::string& name, const std::string& server) {
  return Interface(ipv6, "set", name) + " static " + server + " primary validate=no";
}

std::string AddDnsCommand(bool ipv6, const std::string& name, const std::string& server,
                          std::size_t index) {
  // The index sets the server's position in the adapter's list.
  return Interface(ipv6, "add", name) + " " + server + " index=" + std::to_string(index) +
         " validate=no";
}

std::string DeleteDnsCommand(bool ipv6, const std::string& name) {
  return Interface(ipv6, "delete", name) + " all";
}

std::string DhcpDnsCommand(bool ipv6, const std::string& name) {
  return Interface(ipv6, "set", name) + " dhcp";
}

}  // namespace norvane
