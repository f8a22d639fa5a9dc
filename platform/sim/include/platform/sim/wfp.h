// The simulated machine's filter engine: the "wfp" document holds the
// providers, sublayers and filters that the WFP calls of every process add,
// and the question the DNS guard exists for is answered over it.
//
// What the sim models, as Windows documents it:
// - objects added through a dynamic session record the session and its
//   process, and go when the session is closed or the process ends; objects
//   of any other session stay until they are deleted (the sim has no
//   restart of the filter engine, so persistent and other objects live
//   alike);
// - an object may reference only objects that live at least as long
//   (FWP_E_LIFETIME_MISMATCH); a sublayer or provider that is referenced
//   cannot be deleted (FWP_E_IN_USE); when a dynamic session's sublayer or
//   provider goes with its session, objects of other sessions that reference
//   it go along;
// - filter ids are unique on the machine and never reused;
// - only the two ALE connect layers exist; a filter on any other layer is
//   refused with FWP_E_LAYER_NOT_FOUND, so nothing appears to filter where
//   the sim cannot evaluate. There are no callouts (a callout action is
//   refused with FWP_E_CALLOUT_NOT_FOUND) and no built-in filters: with no
//   filter of its own a machine permits every connection. The universal
//   sublayer exists for filters without a sublayer key; its weight is not
//   modelled.
// - a standard user cannot open the engine (ERROR_ACCESS_DENIED).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/guid.h"
#include "platform/sim/network.h"
#include "platform/sim/state.h"

namespace platform::sim {

// What keeps an object: nothing for an object of a session that is not
// dynamic (owner pid 0), else the dynamic session's process and its number
// among that process's sessions.
struct WfpLifetime {
  Owner owner;
  std::uint64_t session = 0;
  bool IsDynamic() const { return owner.pid != 0; }
  bool operator==(const WfpLifetime&) const = default;
};

struct WfpProvider {
  Guid key;
  // UTF-8.
  std::string name;
  std::uint32_t flags = 0;
  WfpLifetime lifetime;
  bool operator==(const WfpProvider&) const = default;
};

struct WfpSublayer {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  std::uint16_t weight = 0;
  WfpLifetime lifetime;
  bool operator==(const WfpSublayer&) const = default;
};

// An FWP_VALUE0 or FWP_CONDITION_VALUE0: its data type, and the number it
// holds (with the mask of an FWP_V4_ADDR_MASK).
struct WfpValue {
  std::uint32_t type = 0;
  std::uint64_t number = 0;
  std::uint32_t mask = 0;
  bool operator==(const WfpValue&) const = default;
};

struct WfpCondition {
  Guid field;
  std::uint32_t matchType = 0;
  WfpValue value;
  bool operator==(const WfpCondition&) const = default;
};

struct WfpFilter {
  std::uint64_t id = 0;
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  Guid layer;
  Guid sublayer;
  WfpValue weight;
  std::vector<WfpCondition> conditions;
  std::uint32_t action = 0;
  WfpLifetime lifetime;
  bool operator==(const WfpFilter&) const = default;
};

// The "wfp" document; objects in the order they were added.
struct Wfp {
  static constexpr char kName[] = "wfp";
  static constexpr int kVersion = 1;
  std::uint64_t nextFilterId = 1;
  std::vector<WfpProvider> providers;
  std::vector<WfpSublayer> sublayers;
  std::vector<WfpFilter> filters;
  // A line with the next filter id, then one line per object; values are
  //   "type:number" ("type:number:mask" for an address and mask), and a
  //   condition is "{field}:match:value":
  //   engine next-filter-id=9
  //   provider key={...} name=Norvane flags=0 owner=1234/5678 session=20484
  //   filter id=3 key={...} name=... flags=0 provider= layer={...}
  //     sublayer={...} weight=1:15 action=4098 cond={...}:0:1:17,...
  //     owner=1234/5678 session=20484
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  // Objects of dynamic sessions whose process has ended go, with what
  // depends on them.
  bool SweepDeadOwners();
  bool operator==(const Wfp&) const = default;
};

const WfpProvider* FindProvider(const Wfp& wfp, const Guid& key);
const WfpSublayer* FindSublayer(const Wfp& wfp, const Guid& key);
const WfpFilter* FindFilter(const Wfp& wfp, std::uint64_t id);
const WfpFilter* FindFilterByKey(const Wfp& wfp, const Guid& key);

// Deletes every object the lifetime keeps, and what depends on them; true
// when something went.
bool EndLifetime(Wfp& wfp, const WfpLifetime& lifetime);

// The question: would the machine's filters let this outbound connection
// through the ALE connect layer of its family?
struct ConnectAttempt {
  std::variant<Ipv4Address, Ipv6Address> remoteAddress;
  std::uint8_t protocol = 0;
  std::uint16_t remotePort = 0;
  // The NET_LUID value of the interface the connection leaves through.
  std::uint64_t localInterfaceLuid = 0;
};

enum class Verdict { kPermitted, kBlocked, kUndetermined };

struct ConnectVerdict {
  Verdict verdict = Verdict::kPermitted;
  // Which filter decided ("no filter matches" when none did), or why the
  // sim cannot tell: a condition it does not evaluate, weights it cannot
  // order.
  std::string reason;
};

// Arbitration as Windows documents it: sublayers from the highest weight
// down; in each, the matching filter of the highest weight decides; a block
// wins over the permits of other sublayers, unless a higher sublayer's
// permit cleared the action right (FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT);
// without a matching filter the connection is permitted.
ConnectVerdict ArbitrateConnect(const Wfp& wfp, const ConnectAttempt& attempt);

// The machine's answer for a DNS query (port 53) to server over protocol
// (kIpProtocolUdp or kIpProtocolTcp) leaving through the interface.
ConnectVerdict WouldPermitDns(const std::variant<Ipv4Address, Ipv6Address>& server,
                              std::uint8_t protocol, std::uint64_t interfaceLuid);

std::string_view VerdictName(Verdict verdict);

}  // namespace platform::sim
