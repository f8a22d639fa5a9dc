#include "engine/dns/adapter_dns.h"

#include "platform/winsock.h"

namespace {

std::string Family(bool ipv6) {
  return ipv6 ? "ipv6" : "ipv4";
}

std::string Interface(bool ipv6, const std::string& verb, const std::string& name) {
  return "netsh interface " + Family(ipv6) + " " + verb + " dns name=\"" + name + "\"";
}

}  // namespace

AdapterList AdapterList::Read(std::uint32_t flags, Outcome* outcome) {
  AdapterList list;
  Outcome ignored = Outcome::kRead;
  Outcome& result = outcome != nullptr ? *outcome : ignored;
  std::uint32_t size = 0;
  if (platform::GetAdaptersAddresses(platform::kAfUnspec, flags, nullptr, &size) !=
      platform::kErrorBufferOverflow) {
    result = Outcome::kSizeQueryFailed;
    return list;
  }
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (platform::GetAdaptersAddresses(platform::kAfUnspec, flags,
                                     reinterpret_cast<platform::IpAdapterAddresses*>(buffer.data()),
                                     &size) != platform::kNoError) {
    result = Outcome::kReadFailed;
    return list;
  }
  result = Outcome::kRead;
  list.buffer_ = std::move(buffer);
  return list;
}

const platform::IpAdapterAddresses* AdapterList::First() const& {
  return buffer_.empty() ? nullptr
                         : reinterpret_cast<const platform::IpAdapterAddresses*>(buffer_.data());
}

std::optional<platform::MibIpInterfaceRow> ReadIpv4Interface(std::uint32_t ifIndex) {
  platform::MibIpInterfaceRow row;
  platform::InitializeIpInterfaceEntry(&row);
  row.Family = platform::kAfInet;
  row.InterfaceIndex = ifIndex;
  if (platform::GetIpInterfaceEntry(&row) != platform::kNoError) return std::nullopt;
  return row;
}

bool WriteInterfaceMetric(platform::MibIpInterfaceRow row, bool useAutomaticMetric,
                          std::uint32_t metric) {
  row.UseAutomaticMetric = useAutomaticMetric;
  row.Metric = metric;
  return platform::SetIpInterfaceEntry(row) == platform::kNoError;
}

std::string SetStaticDnsCommand(const std::string& name, const std::string& server) {
  return Interface(false, "set", name) + " static " + server + " primary validate=no";
}

std::string AddDnsCommand(const std::string& name, const std::string& server, std::size_t index) {
  return Interface(false, "add", name) + " " + server + " index=" + std::to_string(index) +
         " validate=no";
}

std::string DeleteDnsCommand(bool ipv6, const std::string& name) {
  return Interface(ipv6, "delete", name) + " all";
}

std::string DhcpDnsCommand(bool ipv6, const std::string& name) {
  return Interface(ipv6, "set", name) + " dhcp";
}
