// Filter arbitration at the ALE connect layers, over the "wfp" document.
//
// A filter's weight is a range: FWP_UINT64 is one exact weight, FWP_UINT8
// names one of sixteen ranges (its value in the top four bits) inside which
// the engine places the filter by its conditions, and FWP_EMPTY lets the
// engine place it anywhere. When matching filters of one sublayer disagree
// and their ranges overlap, or sublayers of equal weight disagree where the
// order matters, the sim cannot tell which one Windows evaluates first and
// says so.
#include <algorithm>
#include <map>

#include "platform/sim/devices.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"

namespace platform::sim {

namespace {

// kUnknown marks a condition the sim cannot evaluate. It carries up to the filter, and then to the
// sublayer, where it decides whether a verdict can be given at all.
enum class Match { kNo, kYes, kUnknown };

// What a deciding filter does to the connection.
enum class Outcome { kPermit, kHardPermit, kBlock };

// unknownReason is filled only when match is kUnknown.
struct Evaluation {
  Match match = Match::kNo;
  std::string unknownReason{};
};

// Both bounds are inclusive.
struct WeightRange {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// A filter that matches or may match, with the outcome it would impose and its weight range;
// filter points into the Wfp document being arbitrated.
struct Candidate {
  const WfpFilter* filter = nullptr;
  Match match = Match::kNo;
  std::string unknownReason{};
  Outcome outcome = Outcome::kPermit;
  WeightRange weight;
};

struct SublayerDecision {
  Outcome outcome = Outcome::kPermit;
  std::string filterText;
};

// 2^60. Sixteen such spans fill the 64-bit weight space: range n covers n·2^60 through (n+1)·2^60
// − 1.
constexpr std::uint64_t kRangeSpan = std::uint64_t{1} << 60;

std::string FilterText(const WfpFilter& filter) {
  return "filter " + std::to_string(filter.id) + " \"" + filter.name + "\"";
}

// Returns nullopt for any other data type, and CandidatesFor then reports the verdict as
// undetermined.
std::optional<WeightRange> WeightOf(const WfpValue& weight) {
  switch (weight.type) {
    case kFwpEmpty:
      return WeightRange{0, ~std::uint64_t{0}};
    case kFwpUint8:
      // Example: value 3 gives 3·2^60 through 4·2^60 − 1. For value 15 the sum wraps in unsigned
      // arithmetic to exactly 2^64 − 1.
      return WeightRange{weight.number * kRangeSpan, weight.number * kRangeSpan + kRangeSpan - 1};
    case kFwpUint64:
      return WeightRange{weight.number, weight.number};
    default:
      return std::nullopt;
  }
}

// Returns nullopt for any action other than block or permit. A permit with the clear-action-right
// flag becomes kHardPermit: like a block, it ends arbitration, while a plain permit still lets
// lower-weight sublayers block.
std::optional<Outcome> OutcomeOf(const WfpFilter& filter) {
  if (filter.action == kFwpActionBlock) return Outcome::kBlock;
  if (filter.action != kFwpActionPermit) return std::nullopt;
  return (filter.flags & kFwpmFilterFlagClearActionRight) != 0 ? Outcome::kHardPermit
                                                               : Outcome::kPermit;
}

// The attempt's value of a field, with the data type the sim compares it
// as; nullopt for a field the sim does not evaluate.
std::optional<WfpValue> FieldValue(const Guid& field, const ConnectAttempt& attempt) {
  // Protocol is compared as UINT8, remote port as UINT16, local interface LUID as UINT64 and an
  // IPv4 remote address as UINT32. An IPv6 remote address, and any other field, gives nullopt.
  if (field == kFwpmConditionIpProtocol) return WfpValue{kFwpUint8, attempt.protocol};
  if (field == kFwpmConditionIpRemotePort) return WfpValue{kFwpUint16, attempt.remotePort};
  if (field == kFwpmConditionIpLocalInterface) {
    return WfpValue{kFwpUint64, attempt.localInterfaceLuid};
  }
  if (field == kFwpmConditionIpRemoteAddress) {
    if (const Ipv4Address* address = std::get_if<Ipv4Address>(&attempt.remoteAddress)) {
      return WfpValue{kFwpUint32, *address};
    }
  }
  return std::nullopt;
}

Evaluation Unknown(const WfpCondition& condition, const std::string& why) {
  return {Match::kUnknown, "a condition on " + FormatGuid(condition.field) + " " + why};
}

// The data types must be equal. The one exception is a V4 address-and-mask condition, which is
// compared against a UINT32 address with both sides masked.
Evaluation Evaluate(const WfpCondition& condition, const ConnectAttempt& attempt) {
  const std::optional<WfpValue> actual = FieldValue(condition.field, attempt);
  if (!actual) return Unknown(condition, "is not evaluated by the sim");
  std::uint64_t compared = condition.value.number;
  std::uint64_t subject = actual->number;
  const bool masked = condition.value.type == kFwpV4AddrMask && actual->type == kFwpUint32;
  // Example: condition address 0x0A000000 with mask 0xFF000000 against remote address 0x0A010203.
  // Both sides mask to 0x0A000000, so kFwpMatchEqual gives kYes.
  if (masked) {
    compared &= condition.value.mask;
    subject &= condition.value.mask;
  } else if (condition.value.type != actual->type) {
    return Unknown(condition, "has the data type " + std::to_string(condition.value.type) +
                                  ", which the sim does not compare there");
  }
  if (condition.matchType == kFwpMatchEqual) {
    return {compared == subject ? Match::kYes : Match::kNo};
  }
  // Not-equal is evaluated only without a mask. Masked not-equal, and every other match type,
  // gives kUnknown.
  if (condition.matchType == kFwpMatchNotEqual && !masked) {
    return {compared != subject ? Match::kYes : Match::kNo};
  }
  return Unknown(condition, "uses the match type " + std::to_string(condition.matchType) +
                                ", which the sim does not evaluate");
}

// Conditions on one field match when any does; all fields must match.
Evaluation EvaluateFilter(const WfpFilter& filter, const ConnectAttempt& attempt) {
  // Conditions are grouped by the field's formatted GUID, and the first condition on a field seeds
  // its entry.
  std::map<std::string, Evaluation> byField;
  for (const WfpCondition& condition : filter.conditions) {
    const Evaluation one = Evaluate(condition, attempt);
    auto [entry, first] = byField.try_emplace(FormatGuid(condition.field), one);
    Evaluation& field = entry->second;
    // Within a field, kYes beats everything and kUnknown beats kNo. For example, kNo then kUnknown
    // gives kUnknown; kUnknown then kYes gives kYes; kUnknown then kNo stays kUnknown.
    if (first || field.match == Match::kYes || one.match == Match::kNo) continue;
    field = one;
  }
  // Across fields, the first kNo field makes the filter kNo. Otherwise any kUnknown field makes it
  // kUnknown, with the reason of the last such field in map order. A filter with no conditions
  // matches.
  Evaluation result{Match::kYes};
  for (const auto& [key, field] : byField) {
    if (field.match == Match::kNo) return field;
    if (field.match == Match::kUnknown) result = field;
  }
  return result;
}

std::string UnknownText(const Candidate& candidate) {
  return "the sim cannot tell whether " + FilterText(*candidate.filter) +
         " matches: " + candidate.unknownReason;
}

// The decision of one sublayer's candidates: the matching filter of the
// highest weight, when the sim can tell which one that is.
std::variant<std::monostate, SublayerDecision, std::string> DecideSublayer(
    const std::vector<Candidate>& candidates) {
  // Picks the kYes candidate with the greatest low bound. The strict comparison keeps the earliest
  // of equal lows.
  const Candidate* top = nullptr;
  for (const Candidate& candidate : candidates) {
    if (candidate.match == Match::kYes &&
        (top == nullptr || candidate.weight.low > top->weight.low)) {
      top = &candidate;
    }
  }
  // No kYes. An empty list decides nothing. Otherwise every candidate is kUnknown, since
  // CandidatesFor drops kNo, and the first one's reason is reported.
  if (top == nullptr) {
    if (candidates.empty()) return std::monostate{};
    return UnknownText(candidates.front());
  }
  // Any other candidate whose range reaches top's low bound might be evaluated before top.
  // Example: top with exact weight 5 and an FWP_EMPTY filter spanning 0 to 2^64 − 1 overlap, so a
  // differing outcome leaves the sublayer undetermined. Candidates with the same outcome do not
  // matter.
  for (const Candidate& other : candidates) {
    if (&other == top || other.weight.high < top->weight.low) continue;
    // A possibly matching filter with a different outcome reports that its match is unknown. A
    // certain match with a different outcome reports that the weights cannot be ordered.
    if (other.match == Match::kUnknown && other.outcome != top->outcome) return UnknownText(other);
    if (other.outcome != top->outcome) {
      return "the sim cannot order the weights of " + FilterText(*top->filter) + " and " +
             FilterText(*other.filter);
    }
  }
  return SublayerDecision{top->outcome, FilterText(*top->filter)};
}

const char* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kBlock:
      return "blocked by ";
    case Outcome::kHardPermit:
      return "permitted (action right cleared) by ";
    case Outcome::kPermit:
      break;
  }
  return "permitted by ";
}

// Only kBlock becomes kBlocked. Both kinds of permit become kPermitted and differ only in the
// text.
ConnectVerdict Final(Outcome outcome, const std::string& filterText, const WfpSublayer* sublayer) {
  return {outcome == Outcome::kBlock ? Verdict::kBlocked : Verdict::kPermitted,
          OutcomeWord(outcome) + filterText + " in sublayer \"" + sublayer->name + "\""};
}

ConnectVerdict Undetermined(std::string reason) {
  return {Verdict::kUndetermined, std::move(reason)};
}

// The filters of the attempt's layer that match or may match, by sublayer.
using Candidates = std::map<const WfpSublayer*, std::vector<Candidate>>;

// The candidates, or why the sim cannot tell.
std::variant<Candidates, ConnectVerdict> CandidatesFor(const Wfp& wfp,
                                                       const ConnectAttempt& attempt) {
  // The layer follows the address family of the remote address.
  const Guid layer = std::holds_alternative<Ipv4Address>(attempt.remoteAddress)
                         ? kFwpmLayerAleAuthConnectV4
                         : kFwpmLayerAleAuthConnectV6;
  Candidates candidates;
  for (const WfpFilter& filter : wfp.filters) {
    // Disabled filters and filters of other layers never become candidates.
    if (filter.layer != layer || (filter.flags & kFwpmFilterFlagDisabled) != 0) continue;
    Evaluation evaluation = EvaluateFilter(filter, attempt);
    if (evaluation.match == Match::kNo) continue;
    const std::optional<Outcome> outcome = OutcomeOf(filter);
    const std::optional<WeightRange> weight = WeightOf(filter.weight);
    // A filter that matches or may match but whose action or weight is not modelled could decide
    // the connection, so the whole verdict becomes undetermined.
    if (!outcome || !weight) {
      return Undetermined("the sim does not evaluate the action or weight of " +
                          FilterText(filter));
    }
    const WfpSublayer* sublayer = FindSublayer(wfp, filter.sublayer);
    // The sublayer's weight orders it against the others. A sublayer the document does not hold
    // therefore leaves the verdict undetermined.
    if (sublayer == nullptr) {
      return Undetermined(FilterText(filter) +
                          " may apply, in a sublayer whose weight the sim does not model");
    }
    // Candidates hold pointers into wfp.filters, so the wfp passed in must outlive the returned
    // map.
    candidates[sublayer].push_back(
        {&filter, evaluation.match, std::move(evaluation.unknownReason), *outcome, *weight});
  }
  return candidates;
}

// What the sublayers of one weight decide, by outcome; or why the sim
// cannot tell.
std::variant<std::map<Outcome, ConnectVerdict>, ConnectVerdict> DecideSublayers(
    const std::vector<const WfpSublayer*>& sublayers, Candidates& candidates) {
  // For each outcome, only the first sublayer in the given order that decides it is kept, because
  // try_emplace keeps the first entry. One undetermined sublayer ends the whole group.
  std::map<Outcome, ConnectVerdict> outcomes;
  for (const WfpSublayer* sublayer : sublayers) {
    // Every sublayer passed in comes from the keys of candidates, so operator[] finds an existing
    // entry.
    const auto decision = DecideSublayer(candidates[sublayer]);
    if (const auto* unknown = std::get_if<std::string>(&decision)) return Undetermined(*unknown);
    if (const auto* decided = std::get_if<SublayerDecision>(&decision)) {
      outcomes.try_emplace(decided->outcome,
                           Final(decided->outcome, decided->filterText, sublayer));
    }
  }
  return outcomes;
}

}  // namespace

ConnectVerdict ArbitrateConnect(const Wfp& wfp, const ConnectAttempt& attempt) {
  auto collected = CandidatesFor(wfp, attempt);
  if (const auto* verdict = std::get_if<ConnectVerdict>(&collected)) return *verdict;
  Candidates& candidates = std::get<Candidates>(collected);
  // Sublayers are grouped by weight, with the highest weight first. Sublayers of equal weight are
  // decided together, because the sim cannot order them.
  std::map<std::uint16_t, std::vector<const WfpSublayer*>, std::greater<>> byWeight;
  for (const auto& [sublayer, filters] : candidates) byWeight[sublayer->weight].push_back(sublayer);
  std::optional<ConnectVerdict> permitted;
  // A block or a hard permit in a group ends arbitration there. Example: a weight-10 group that
  // only permits and a weight-5 group that blocks give "blocked", from the weight-5 group.
  for (const auto& [weight, sublayers] : byWeight) {
    auto decided = DecideSublayers(sublayers, candidates);
    if (const auto* verdict = std::get_if<ConnectVerdict>(&decided)) return *verdict;
    const auto& outcomes = std::get<std::map<Outcome, ConnectVerdict>>(decided);
    const bool block = outcomes.contains(Outcome::kBlock);
    const bool hardPermit = outcomes.contains(Outcome::kHardPermit);
    // Within one weight, a block and a hard permit conflict, and either could win. A block and a
    // plain permit do not conflict: the block wins.
    if (block && hardPermit) {
      return Undetermined("sublayers of weight " + std::to_string(weight) +
                          " both block and permit with the action right cleared; the sim "
                          "cannot order them");
    }
    if (block) return outcomes.at(Outcome::kBlock);
    if (hardPermit) return outcomes.at(Outcome::kHardPermit);
    // Keeps the first, and so highest-weight, plain permit; it is the answer only if no later
    // group blocks or hard-permits.
    if (!permitted && outcomes.contains(Outcome::kPermit)) {
      permitted = outcomes.at(Outcome::kPermit);
    }
  }
  if (permitted) return *permitted;
  // With no matching filter, the connection is permitted.
  return {Verdict::kPermitted, "no filter matches"};
}

ConnectVerdict WouldPermitDns(const std::variant<Ipv4Address, Ipv6Address>& server,
                              std::uint8_t protocol, std::uint64_t interfaceLuid) {
  constexpr std::uint16_t kDnsPort = 53;
  // Arbitrates against the machine's current wfp document, for an attempt to remote port 53 on the
  // given server, protocol and interface.
  return ArbitrateConnect(Read<Wfp>(), {server, protocol, kDnsPort, interfaceLuid});
}

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPermitted:
      return "permitted";
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kUndetermined:
      break;
  }
  return "undetermined";
}

}  // namespace platform::sim
