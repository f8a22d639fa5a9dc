// A simulated machine with the home network (Ethernet, interface 12,
// 192.168.1.23/24 via 192.168.1.1), reshaped by each test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/network.h"
#include "tests/support/test_machine.h"

namespace norvane::test {

inline constexpr std::uint32_t kEthernetIndex = 12;

class NetworkMachine : public TestMachine {
 public:
  void Change(const std::function<void(platform::sim::Network&)>& change) const;
  // A Wintun adapter with its session started; its interface index.
  std::uint32_t AddTunnelAdapter(const std::string& name) const;
  std::uint32_t AddEthernetAdapter(const std::string& name, const std::string& addressCidr) const;
  void AddAddress(std::uint32_t ifIndex, const std::string& addressCidr) const;
  // A route with its own metric; the interface metric adds to it.
  void AddRoute(const std::string& destinationCidr, const std::string& nextHop,
                std::uint32_t ifIndex, std::uint32_t metric) const;
  void SetInterfaceMetric(std::uint32_t ifIndex, std::uint32_t metric) const;
  void RemoveDefaultRoutes() const;
  void SetHostAddresses(const std::string& name, const std::vector<std::string>& addresses) const;
  // This test program and the commands it runs act as an elevated user.
  void RunAsAdministrator() const;
  // "destination/mask via nexthop if=N metric=M" of every row that
  // GetIpForwardTable reports, sorted.
  std::vector<std::string> ForwardTableRows() const;
  // The rows above whose destination is the address.
  std::vector<std::string> RoutesTo(const std::string& destination) const;
};

}  // namespace norvane::test
