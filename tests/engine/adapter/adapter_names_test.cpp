/*
 * Checks the tunnel-adapter name rules: which names count as tunnel names, how wide text becomes
 * UTF-8 and, on the simulated machine only, which adapter FindNorvaneAdapterName picks and what it
 * returns when the adapter list cannot be read. The simulated cases seed a fresh TestMachine's
 * network in one transaction and then call the finder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/adapter/wintun_names.h"
#include "engine/unicode_text.h"

#ifndef _WIN32
#include "platform/iphlpapi.h"
#include "platform/sim/faults.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"
#include "tests/support/test_machine.h"
#endif

using namespace norvane;

namespace {

TEST(AdapterNameTest, OnlyNorvaneAndNorvaneWithANumberAreTunnelNames) {
  struct Case {
    const wchar_t* name;
    bool matches;
  };
  // Only "Norvane" alone, or followed by one space and ASCII digits, passes. Wrong case, doubled
  // or trailing spaces, letters after the number and a missing space all fail, and a null name is
  // refused.
  const Case cases[] = {
      {L"Norvane", true},        {L"Norvane 12", true},  {L"Norvane 0", true},
      {L"Norvane ", false},      {L"Norvane x", false},  {L"Norvane  2", false},
      {L"norvane", false},       {L"NORVANE 2", false},  {L"Norvane Network", false},
      {L"Norvane 2a", false},    {L"Norvane 2 ", false}, {L"Norvane2", false},
      {L"Norvane\u0662", false}, {L"", false},           {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNorvaneAdapterName(c.name), c.matches)
        << (c.name == nullptr ? "null" : WideToUtf8(c.name));
  }
}

TEST(AdapterNameTest, WideTextBecomesUtf8AsWindowsConvertsIt) {
  struct Case {
    std::wstring text;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"Norvane 2", "Norvane 2"},
      {L"Caf\u00e9 \u20ac", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      // A lone surrogate cannot be carried and becomes U+FFFD.
      {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(c.text.c_str()), c.utf8);
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

#ifndef _WIN32
// Exact "Norvane" wins wherever it is listed. "Norvane 2" and "Norvane 02" both read as number 2,
// so whichever is listed first wins. The eleven-digit number still ranks after 5.
TEST(AdapterNameTest, TheExactNameWinsElseTheLowestNumberFirstInListOrder) {
  struct Case {
    std::vector<std::string> adapters;
    std::string found;
  };
  const Case cases[] = {
      {{"Norvane 3", "Norvane"}, "Norvane"},
      {{"Norvane 7", "Norvane 2"}, "Norvane 2"},
      {{"Norvane 2", "Norvane 02"}, "Norvane 2"},
      {{"Norvane 02", "Norvane 2"}, "Norvane 02"},
      {{"Norvane 99999999999", "Norvane 5"}, "Norvane 5"},
      {{"Ethernet", "Norvane Network", "norvane"}, ""},
  };
  for (const Case& c : cases) {
    // A fresh machine per case keeps one case's adapters out of the next.
    norvane::test::TestMachine machine;
    platform::sim::Transact([&](platform::sim::Transaction& transaction) {
      auto& network = transaction.Get<platform::sim::Network>();
      for (const std::string& name : c.adapters) {
        // The instance id is built from the name, so each seeded device is distinct.
        platform::sim::AddWintunAdapter(network, name, "{00000000-0000-0000-0000-000000000000}",
                                        "Wintun", "SWD\\Wintun\\" + name, {});
      }
      return platform::sim::kTransactionSucceeded;
    });
    EXPECT_EQ(FindNorvaneAdapterName(), c.found) << c.adapters.front();
  }
}

TEST(AdapterNameTest, AnUnreadableAdapterListReadsAsNoTunnelAdapter) {
  norvane::test::TestMachine machine;
  platform::sim::Transact([&](platform::sim::Transaction& transaction) {
    platform::sim::AddWintunAdapter(transaction.Get<platform::sim::Network>(), "Norvane",
                                    "{00000000-0000-0000-0000-000000000000}", "Wintun",
                                    "SWD\\Wintun\\x", {});
    return platform::sim::kTransactionSucceeded;
  });
  // A read that fails, and a list that outgrows each buffer it is read into.
  for (const bool outgrown : {false, true}) {
    platform::sim::ClearFaultRules();
    platform::sim::FaultRule rule;
    rule.call = "GetAdaptersAddresses";
    // After three overflow returns in a row the finder gives up and returns empty. Had it read a
    // fourth time, the rule would be spent and "Norvane" found, so the test also bounds the
    // retries at three.
    rule.times = outgrown ? 3 : 1;
    rule.error = outgrown ? platform::kErrorBufferOverflow : 8;
    platform::sim::AddFaultRule(rule);
    EXPECT_EQ(FindNorvaneAdapterName(), "") << outgrown;
  }
  platform::sim::ClearFaultRules();
  // With the rules cleared, the same machine yields "Norvane", so the empty results came from the
  // failed reads and not from a missing adapter.
  EXPECT_EQ(FindNorvaneAdapterName(), "Norvane");
}
#endif

}  // namespace
