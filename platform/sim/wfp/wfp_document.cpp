// The "wfp" document: its text form and the lifetimes of its objects.
#include <algorithm>
#include <charconv>

#include "machine/record_text.h"
#include "platform/sim/devices.h"
#include "platform/sim/wfp.h"
#include "platform/wfp.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

// Record kinds that DecodeRecord dispatches on. EncodeBody writes one engine record first, then
// all providers, all sublayers and all filters, in that order.
constexpr char kEngineRecord[] = "engine";
constexpr char kProviderRecord[] = "provider";
constexpr char kSublayerRecord[] = "sublayer";
constexpr char kFilterRecord[] = "filter";

// Appends the owner and session fields that provider, sublayer and filter records share. It
// returns the writer so the caller can finish the line with Line().
RecordWriter& WriteLifetime(RecordWriter& writer, const WfpLifetime& lifetime) {
  return writer.Text("owner", FormatOwner(lifetime.owner)).Number("session", lifetime.session);
}

// A missing owner field leaves lifetime->owner as it was. Text that ParseOwner rejects marks the
// field bad and also leaves the owner unchanged, so reading carries on.
void ReadLifetime(RecordReader& reader, WfpLifetime* lifetime) {
  if (const std::optional<std::string> owner = reader.Take("owner")) {
    const std::optional<Owner> parsed = ParseOwner(*owner);
    if (parsed) {
      lifetime->owner = *parsed;
    } else {
      reader.MarkBad("owner");
    }
  }
  reader.Number("session", &lifetime->session);
}

// Follows the same rule as the owner: if the key is absent, *guid keeps its value; if the text
// does not parse, the key is marked bad and *guid is still left as it was.
void ReadGuid(RecordReader& reader, std::string_view key, Guid* guid) {
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  const std::optional<Guid> parsed = ParseGuid(*text);
  if (parsed) {
    *guid = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

// An absent GUID is written as empty text, and ReadOptionalGuid reads empty text back as absent.
std::string FormatOptionalGuid(const std::optional<Guid>& guid) {
  return guid ? FormatGuid(*guid) : "";
}

// Missing or empty text leaves *guid untouched. Otherwise the parse result is stored even when
// parsing fails, so a bad value leaves the field absent and marks the key bad.
void ReadOptionalGuid(RecordReader& reader, std::string_view key, std::optional<Guid>* guid) {
  const std::optional<std::string> text = reader.Take(key);
  if (!text || text->empty()) return;
  *guid = ParseGuid(*text);
  if (!*guid) reader.MarkBad(key);
}

// "type:number", with ":mask" for an address and mask.
std::string FormatValue(const WfpValue& value) {
  // A value of type t and number n is written as "t:n". The mask is added only for kFwpV4AddrMask,
  // and ParseValue expects it only for that type.
  std::string text = std::to_string(value.type) + ":" + std::to_string(value.number);
  if (value.type == kFwpV4AddrMask) text += ":" + std::to_string(value.mask);
  return text;
}

// The next ':'-separated number of text, consumed.
template <class Unsigned>
bool TakeNumber(std::string_view* text, Unsigned* number) {
  // std::from_chars takes decimal digits only and fails if the number overflows Unsigned, so "-1"
  // or a value too large for the field is rejected instead of wrapping.
  const auto [end, result] = std::from_chars(text->data(), text->data() + text->size(), *number);
  if (result != std::errc() || end == text->data()) return false;
  text->remove_prefix(static_cast<std::size_t>(end - text->data()));
  // Only one ':' is dropped, so the next call starts at the following number. A trailing ':' is
  // eaten as well, which leaves the text empty.
  if (!text->empty() && text->front() == ':') text->remove_prefix(1);
  return true;
}

bool ParseValue(std::string_view text, WfpValue* value) {
  // Example: "3:7" gives type 3 and then number 7, and the remaining text is empty, so it
  // succeeds. A third number is read only for the address-and-mask type, and any text left over
  // makes the parse fail.
  if (!TakeNumber(&text, &value->type) || !TakeNumber(&text, &value->number)) return false;
  if (value->type == kFwpV4AddrMask && !TakeNumber(&text, &value->mask)) return false;
  return text.empty();
}

// "{field}:match:type:number[:mask]".
std::string FormatCondition(const WfpCondition& condition) {
  return FormatGuid(condition.field) + ":" + std::to_string(condition.matchType) + ":" +
         FormatValue(condition.value);
}

std::optional<WfpCondition> ParseCondition(std::string_view text) {
  // The field GUID is the first 38 characters and must be followed by ':'. Checking the size
  // before text[kGuidLength] keeps the index inside the text.
  constexpr std::size_t kGuidLength = 38;
  WfpCondition condition;
  const std::optional<Guid> field = ParseGuid(text.substr(0, kGuidLength));
  if (!field || text.size() <= kGuidLength || text[kGuidLength] != ':') return std::nullopt;
  condition.field = *field;
  text.remove_prefix(kGuidLength + 1);
  if (!TakeNumber(&text, &condition.matchType) || !ParseValue(text, &condition.value)) {
    return std::nullopt;
  }
  return condition;
}

// Writes the same keys that DecodeProvider reads, with the shared lifetime fields added last.
std::string EncodeProvider(const WfpProvider& provider) {
  RecordWriter writer(kProviderRecord);
  writer.Text("key", FormatGuid(provider.key))
      .Text("name", provider.name)
      .Number("flags", provider.flags);
  return WriteLifetime(writer, provider.lifetime).Line();
}

// Any field missing from the record keeps the value *provider had on entry.
void DecodeProvider(RecordReader& reader, WfpProvider* provider) {
  ReadGuid(reader, "key", &provider->key);
  reader.Text("name", &provider->name);
  reader.Number("flags", &provider->flags);
  ReadLifetime(reader, &provider->lifetime);
}

std::string EncodeSublayer(const WfpSublayer& sublayer) {
  RecordWriter writer(kSublayerRecord);
  writer.Text("key", FormatGuid(sublayer.key))
      .Text("name", sublayer.name)
      .Number("flags", sublayer.flags)
      .Text("provider", FormatOptionalGuid(sublayer.providerKey))
      .Number("weight", sublayer.weight);
  return WriteLifetime(writer, sublayer.lifetime).Line();
}

void DecodeSublayer(RecordReader& reader, WfpSublayer* sublayer) {
  ReadGuid(reader, "key", &sublayer->key);
  reader.Text("name", &sublayer->name);
  reader.Number("flags", &sublayer->flags);
  ReadOptionalGuid(reader, "provider", &sublayer->providerKey);
  reader.Number("weight", &sublayer->weight);
  ReadLifetime(reader, &sublayer->lifetime);
}

// All conditions are formatted first because List writes the whole vector under one key.
std::string EncodeFilter(const WfpFilter& filter) {
  std::vector<std::string> conditions;
  for (const WfpCondition& condition : filter.conditions) {
    conditions.push_back(FormatCondition(condition));
  }
  RecordWriter writer(kFilterRecord);
  writer.Number("id", filter.id)
      .Text("key", FormatGuid(filter.key))
      .Text("name", filter.name)
      .Number("flags", filter.flags)
      .Text("provider", FormatOptionalGuid(filter.providerKey))
      .Text("layer", FormatGuid(filter.layer))
      .Text("sublayer", FormatGuid(filter.sublayer))
      .Text("weight", FormatValue(filter.weight))
      .Number("action", filter.action)
      .List("cond", conditions);
  return WriteLifetime(writer, filter.lifetime).Line();
}

void DecodeFilter(RecordReader& reader, WfpFilter* filter) {
  reader.Number("id", &filter->id);
  ReadGuid(reader, "key", &filter->key);
  reader.Text("name", &filter->name);
  reader.Number("flags", &filter->flags);
  ReadOptionalGuid(reader, "provider", &filter->providerKey);
  ReadGuid(reader, "layer", &filter->layer);
  ReadGuid(reader, "sublayer", &filter->sublayer);
  if (const std::optional<std::string> weight = reader.Take("weight")) {
    if (!ParseValue(*weight, &filter->weight)) reader.MarkBad("weight");
  }
  reader.Number("action", &filter->action);
  // The conditions are appended after any already in filter->conditions. The first one that fails
  // to parse marks "cond" bad and stops the loop; the conditions parsed before it are kept.
  std::vector<std::string> conditions;
  reader.List("cond", &conditions);
  for (const std::string& text : conditions) {
    const std::optional<WfpCondition> condition = ParseCondition(text);
    if (!condition) {
      reader.MarkBad("cond");
      break;
    }
    filter->conditions.push_back(*condition);
  }
  ReadLifetime(reader, &filter->lifetime);
}

// Returns false for a record kind it does not know. The engine record sets only nextFilterId.
bool DecodeRecord(RecordReader& reader, Wfp* wfp) {
  if (reader.Kind() == kEngineRecord) {
    reader.Number("next-filter-id", &wfp->nextFilterId);
    return true;
  }
  if (reader.Kind() == kProviderRecord) {
    return record_text::AppendRecord(reader, &wfp->providers, DecodeProvider);
  }
  if (reader.Kind() == kSublayerRecord) {
    return record_text::AppendRecord(reader, &wfp->sublayers, DecodeSublayer);
  }
  if (reader.Kind() == kFilterRecord) {
    return record_text::AppendRecord(reader, &wfp->filters, DecodeFilter);
  }
  return false;
}

// std::erase_if returns how many elements it removed, so this is true when at least one went.
template <class Object, class Predicate>
bool EraseIf(std::vector<Object>& objects, Predicate predicate) {
  return std::erase_if(objects, predicate) > 0;
}

// Sublayers and filters whose provider or sublayer has gone go too, as
// nothing may reference a missing object.
bool DropDependents(Wfp& wfp) {
  const auto providerGone = [&](const std::optional<Guid>& key) {
    return key && FindProvider(wfp, *key) == nullptr;
  };
  const bool sublayers = EraseIf(wfp.sublayers, [&](const WfpSublayer& sublayer) {
    return providerGone(sublayer.providerKey);
  });
  const bool filters = EraseIf(wfp.filters, [&](const WfpFilter& filter) {
    return providerGone(filter.providerKey) || (filter.sublayer != kFwpmSublayerUniversal &&
                                                FindSublayer(wfp, filter.sublayer) == nullptr);
  });
  return sublayers || filters;
}

// kept selects the objects to delete. Filters, sublayers and providers are each tested on their
// own lifetime. DropDependents then removes any object that still refers to a provider or sublayer
// deleted here, even if its own lifetime did not match.
template <class Predicate>
bool DeleteKept(Wfp& wfp, Predicate kept) {
  const bool filters =
      EraseIf(wfp.filters, [&](const WfpFilter& filter) { return kept(filter.lifetime); });
  const bool sublayers =
      EraseIf(wfp.sublayers, [&](const WfpSublayer& sublayer) { return kept(sublayer.lifetime); });
  const bool providers =
      EraseIf(wfp.providers, [&](const WfpProvider& provider) { return kept(provider.lifetime); });
  const bool dependents = DropDependents(wfp);
  return filters || sublayers || providers || dependents;
}

}  // namespace

std::string Wfp::EncodeBody() const {
  std::string body = RecordWriter(kEngineRecord).Number("next-filter-id", nextFilterId).Line();
  for (const WfpProvider& provider : providers) body += EncodeProvider(provider);
  for (const WfpSublayer& sublayer : sublayers) body += EncodeSublayer(sublayer);
  for (const WfpFilter& filter : filters) body += EncodeFilter(filter);
  return body;
}

// Decoded objects are appended to the vectors already present; nothing is cleared first.
bool Wfp::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecords(
      body, [&](RecordReader& reader) { return DecodeRecord(reader, this); }, error);
}

// Removes dynamic objects whose owner IsAlive no longer reports, together with everything that
// depended on them.
bool Wfp::SweepDeadOwners() {
  return DeleteKept(*this, [](const WfpLifetime& lifetime) {
    return lifetime.IsDynamic() && !IsAlive(lifetime.owner);
  });
}

// Linear search that returns the first match. The pointer stays valid only until the vector is
// changed.
const WfpProvider* FindProvider(const Wfp& wfp, const Guid& key) {
  const auto found = std::ranges::find(wfp.providers, key, &WfpProvider::key);
  return found == wfp.providers.end() ? nullptr : &*found;
}

const WfpSublayer* FindSublayer(const Wfp& wfp, const Guid& key) {
  const auto found = std::ranges::find(wfp.sublayers, key, &WfpSublayer::key);
  return found == wfp.sublayers.end() ? nullptr : &*found;
}

const WfpFilter* FindFilter(const Wfp& wfp, std::uint64_t id) {
  const auto found = std::ranges::find(wfp.filters, id, &WfpFilter::id);
  return found == wfp.filters.end() ? nullptr : &*found;
}

const WfpFilter* FindFilterByKey(const Wfp& wfp, const Guid& key) {
  const auto found = std::ranges::find(wfp.filters, key, &WfpFilter::key);
  return found == wfp.filters.end() ? nullptr : &*found;
}

// Deletes every object whose lifetime compares equal to this one, plus their dependents. Returns
// whether anything was removed.
bool EndLifetime(Wfp& wfp, const WfpLifetime& lifetime) {
  return DeleteKept(wfp, [&](const WfpLifetime& kept) { return kept == lifetime; });
}

}  // namespace platform::sim
