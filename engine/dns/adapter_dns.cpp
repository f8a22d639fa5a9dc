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
  const std::uint32_t read =
      platform::ReadAdaptersAddresses(platform::kAfUnspec, flags, &list.buffer_);
  // A list that outgrew every buffer had its size learnt; any other error
  // tells nothing of it.
  if (read == platform::kNoError) {
    result = Outcome::kRead;
  } else if (read == platform::kErrorBufferOverflow) {
    result = Outcome::kReadFailed;
  } else {
    result = Outcome::kSizeQueryFailed;
  }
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
