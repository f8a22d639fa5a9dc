/*
 * Implements the NetworkMachine helpers that reshape the simulated network and read it back for
 * tests. Edits to the network go through Change, which wraps sim::Transact and asserts that the
 * transaction returned 0. Address and Cidr turn dotted and CIDR text into sim values and mark bad
 * text as a test failure. Reads go through ForwardTable, so tests see routes the way the code
 * under test sees them.
 */
#include "tests/engine/network/network_machine.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/network/ip_tables.h"
#include "platform/sim/identity.h"
#include "platform/sim/state.h"

namespace norvane::test {

namespace sim = platform::sim;

namespace {

// A string that does not parse fails the current test, showing the text, and yields 0. The caller
// still gets a value and the test goes on, because EXPECT_TRUE is non-fatal.
sim::Ipv4Address Address(const std::string& text) {
  const std::optional<sim::Ipv4Address> address = sim::ParseIpv4(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(0);
}

sim::Ipv4Unicast Cidr(const std::string& text) {
  const std::size_t slash = text.find('/');
  return {Address(text.substr(0, slash)),
          static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))};
}

}  // namespace

// The lambda always returns 0, so a nonzero result means the transaction itself failed. In that
// case ASSERT_EQ returns from this helper, not from the test body.
void NetworkMachine::Change(const std::function<void(sim::Network&)>& change) const {
  ASSERT_EQ(sim::Transact([&](sim::Transaction& transaction) {
              change(transaction.Get<sim::Network>());
              return 0u;
            }),
            0u);
}

std::uint32_t NetworkMachine::AddTunnelAdapter(const std::string& name) const {
  // Written inside the lambda, so it stays 0 if the change never runs.
  std::uint32_t ifIndex = 0;
  Change([&](sim::Network& network) {
    // The adapter gets an empty owner and an instance id built from its name. Its interface index
    // comes back from AddWintunAdapter.
    ifIndex = sim::AddWintunAdapter(network, name, "", "Norvane WinTUN", "SWD\\Wintun\\" + name,
                                    sim::Owner{});
    // Marking the adapter connected right away is what gives it the started session the header
    // describes.
    sim::SetAdapterConnected(network, sim::FindAdapterByIndex(network, ifIndex)->luid, true);
  });
  return ifIndex;
}

std::uint32_t NetworkMachine::AddEthernetAdapter(const std::string& name,
                                                 const std::string& addressCidr) const {
  std::uint32_t ifIndex = 0;
  Change([&](sim::Network& network) {
    sim::Adapter adapter;
    adapter.friendlyName = name;
    adapter.description = name;
    adapter.ipv4Addresses = {Cidr(addressCidr)};
    ifIndex = sim::AddAdapter(network, adapter);
  });
  return ifIndex;
}

void NetworkMachine::AddAddress(std::uint32_t ifIndex, const std::string& addressCidr) const {
  Change([&](sim::Network& network) { sim::AddIpv4Address(network, ifIndex, Cidr(addressCidr)); });
}

void NetworkMachine::AddRoute(const std::string& destinationCidr, const std::string& nextHop,
                              std::uint32_t ifIndex, std::uint32_t metric) const {
  const sim::Ipv4Unicast destination = Cidr(destinationCidr);
  Change([&](sim::Network& network) {
    network.ipv4Routes.push_back({destination.address, sim::MaskOfPrefix(destination.prefixLength),
                                  Address(nextHop), ifIndex, metric, sim::kProtocolNetmgmt});
  });
}

void NetworkMachine::SetInterfaceMetric(std::uint32_t ifIndex, std::uint32_t metric) const {
  Change([&](sim::Network& network) { sim::SetInterfaceMetric(network, ifIndex, metric); });
}

void NetworkMachine::RemoveDefaultRoutes() const {
  Change([](sim::Network& network) {
    // A mask of 0 marks a default route, so this drops every IPv4 default on any interface.
    std::erase_if(network.ipv4Routes, [](const sim::Ipv4Route& route) { return route.mask == 0; });
  });
}

void NetworkMachine::SetHostAddresses(const std::string& name,
                                      const std::vector<std::string>& addresses) const {
  std::vector<sim::Ipv4Address> values;
  for (const std::string& address : addresses) values.push_back(Address(address));
  // Edits the name table rather than the network, so it opens its own transaction instead of using
  // Change.
  sim::Transact([&](sim::Transaction& transaction) {
    sim::SetHostAddresses(transaction.Get<sim::NameTable>(), name, values);
    return 0u;
  });
}

void NetworkMachine::RunAsAdministrator() const {
  sim::SetCurrentIdentity(sim::kElevatedUser);
}

std::vector<std::string> NetworkMachine::ForwardTableRows() const {
  std::vector<std::string> rows;
  const ForwardTable table = ForwardTable::Read();
  for (const platform::MibIpForwardRow& row : table.Rows()) {
    rows.push_back(DottedText(row.dwForwardDest) + "/" + DottedText(row.dwForwardMask) + " via " +
                   DottedText(row.dwForwardNextHop) +
                   " if=" + std::to_string(row.dwForwardIfIndex) +
                   " metric=" + std::to_string(row.dwForwardMetric1));
  }
  return rows;
}

std::vector<std::string> NetworkMachine::RoutesTo(const std::string& destination) const {
  std::vector<std::string> rows;
  for (const std::string& row : ForwardTableRows()) {
    if (row.compare(0, destination.size() + 1, destination + "/") == 0) rows.push_back(row);
  }
  return rows;
}

}  // namespace norvane::test
