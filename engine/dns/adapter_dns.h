// The adapters' DNS servers and IPv4 interface metric as DNS leak protection
// reads and changes them: the adapter list, the interface row, the servers
// configured by hand and the netsh command lines. Names are pasted between
// the double quotes of name="" unchecked; callers check them first
// (IsSafeAdapterName).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"

namespace norvane {

// The interface's IPv4 row, when it can be read.
std::optional<platform::MibIpInterfaceRow> ReadIpv4Interface(std::uint32_t ifIndex);
// Writes the metric settings into the row's interface; true on success.
bool WriteInterfaceMetric(platform::MibIpInterfaceRow row, bool useAutomaticMetric,
                          std::uint32_t metric);

// The DNS servers of the family configured by hand on the interface, as
// Windows records them (its NameServer setting), each in inet_ntop's form
// and once, the unspecified address left out; empty when the interface
// takes them from DHCP or the network. nullopt when the setting cannot be
// read.
std::optional<std::vector<std::string>> HandSetDnsServers(std::uint64_t luid, bool ipv6);

// Whether the text is an address of the family exactly as inet_ntop writes
// it, and not the unspecified one.
bool IsCanonicalServer(const std::string& text, bool ipv6);
// The servers in their order, each once.
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& servers);

// Whether the text may stand between the double quotes of a netsh name=""
// argument: not empty, no '"', '%' or control character, and no backslash
// at its end (it would escape the closing quote).
bool IsSafeAdapterName(const std::string& name);

// netsh interface ipv4|ipv6 set dns name="{name}" static {server} primary validate=no
std::string SetStaticDnsCommand(bool ipv6, const std::string& name, const std::string& server);
// netsh interface ipv4|ipv6 add dns name="{name}" {server} index={index} validate=no
std::string AddDnsCommand(bool ipv6, const std::string& name, const std::string& server,
                          std::size_t index);
// netsh interface ipv4|ipv6 delete dns name="{name}" all
std::string DeleteDnsCommand(bool ipv6, const std::string& name);
// netsh interface ipv4|ipv6 set dns name="{name}" dhcp
std::string DhcpDnsCommand(bool ipv6, const std::string& name);

}  // namespace norvane
