// The faults document, one rule per line:
//   rule call=CreateProcessA match=xray%20run program=tunnel_service.exe from=1 times=1 ...
#include "platform/sim/faults.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "machine/record_text.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

constexpr char kRuleKind[] = "rule";

struct TextField {
  const char* key;
  std::string FaultRule::*member;
};
constexpr TextField kTextFields[] = {
    {"call", &FaultRule::call}, {"match", &FaultRule::match}, {"program", &FaultRule::program}};

struct NumberField {
  const char* key;
  std::uint32_t FaultRule::*member;
};
constexpr NumberField kNumberFields[] = {
    {"from", &FaultRule::fromCall}, {"times", &FaultRule::times}, {"error", &FaultRule::error},
    {"seen", &FaultRule::seen},     {"fired", &FaultRule::fired},
};

std::string EncodeRule(const FaultRule& rule) {
  record_text::RecordWriter writer(kRuleKind);
  for (const TextField& field : kTextFields) writer.Text(field.key, rule.*field.member);
  for (const NumberField& field : kNumberFields) writer.Number(field.key, rule.*field.member);
  return writer.Line();
}

void DecodeRule(record_text::RecordReader& reader, FaultRule* rule) {
  for (const TextField& field : kTextFields) reader.Text(field.key, &(rule->*field.member));
  for (const NumberField& field : kNumberFields) reader.Number(field.key, &(rule->*field.member));
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringAsciiCase(char a, char b) {
  return LowerAscii(a) == LowerAscii(b);
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameIgnoringAsciiCase);
}

// An empty part is in every text, the empty one too (where std::search
// reports its begin, which is its end).
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) {
  return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end(),
                                     SameIgnoringAsciiCase) != text.end();
}

// The file name part of the path GetModuleFileNameW gives for the program,
// in the host's UTF-8 as the rules are written. Taken from beneath the call
// so that a fault rule on GetModuleFileNameW itself cannot recurse here.
const std::string& ProgramFileName() {
  // Never destroyed, for the calls of exit-time destructors.
  static const std::string& name = *new std::string([] {
    const std::wstring path = detail::OwnImagePath();
    return Utf8FromWide(path.substr(path.find_last_of(L'\\') + 1));
  }());
  return name;
}

bool Matches(const FaultRule& rule, std::string_view call, std::string_view subject) {
  return rule.call == call && ContainsIgnoringAsciiCase(subject, rule.match) &&
         (rule.program.empty() || EqualIgnoringAsciiCase(rule.program, ProgramFileName()));
}

bool Fires(const FaultRule& rule) {
  return rule.seen >= rule.fromCall && (rule.times == 0 || rule.fired < rule.times);
}

struct PendingChange {
  std::mutex mutex;
  std::atomic<bool> waiting{false};
  std::string call;
  std::uint32_t callsLeft = 0;
  std::function<void()> change;
};

// Never destroyed, for the calls of exit-time destructors.
PendingChange& Pending() {
  static PendingChange& pending = *new PendingChange;
  return pending;
}

void RunPendingChange(std::string_view call) {
  PendingChange& pending = Pending();
  if (!pending.waiting) return;
  std::function<void()> change;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    if (!pending.waiting || pending.call != call || --pending.callsLeft > 0) return;
    change = std::move(pending.change);
    pending.waiting = false;
  }
  change();
}

}  // namespace

std::string FaultRules::EncodeBody() const {
  std::string body;
  for (const FaultRule& rule : rules) body += EncodeRule(rule);
  return body;
}

bool FaultRules::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, kRuleKind, &rules, DecodeRule, error);
}

std::optional<std::uint32_t> InjectedFault(std::string_view call, std::string_view subject) {
  RunPendingChange(call);
  if (!detail::IsStored(FaultRules::kName)) return std::nullopt;
  std::optional<std::uint32_t> fault;
  // The counts are kept even when the calling operation, failing from this
  // very fault, rolls its own transaction back: otherwise a rule meant to
  // fail one call would fail every retry.
  const std::uint32_t result = detail::TransactOnItsOwn([&](Transaction& transaction) {
    for (FaultRule& rule : transaction.Get<FaultRules>().rules) {
      if (!Matches(rule, call, subject)) continue;
      ++rule.seen;
      if (fault || !Fires(rule)) continue;
      ++rule.fired;
      fault = rule.error;
    }
    return kTransactionSucceeded;
  });
  if (result != kTransactionSucceeded) return std::nullopt;
  if (fault == kFaultHangsProcess && detail::OpenTransaction() == nullptr) {
    for (;;) ::pause();
  }
  if (fault == kFaultEndsProcess || fault == kFaultHangsProcess) ::kill(::getpid(), SIGKILL);
  if (fault == kFaultStallsCall) {
    if (detail::OpenTransaction() == nullptr) std::this_thread::sleep_for(std::chrono::seconds(2));
    return std::nullopt;
  }
  return fault;
}

bool AddFaultRule(const FaultRule& rule) {
  if (rule.call.empty()) return false;
  return Transact([&](Transaction& transaction) {
           transaction.Get<FaultRules>().rules.push_back(rule);
           return kTransactionSucceeded;
         }) == kTransactionSucceeded;
}

void ChangeBeforeCall(std::string_view call, std::uint32_t nth, std::function<void()> change) {
  PendingChange& pending = Pending();
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.call = call;
  pending.callsLeft = nth;
  pending.change = std::move(change);
  pending.waiting = nth > 0;
}

bool ClearFaultRules() {
  return Transact([](Transaction& transaction) {
           transaction.Get<FaultRules>().rules.clear();
           return kTransactionSucceeded;
         }) == kTransactionSucceeded;
}

}  // namespace platform::sim
