// Fault rules: how a test (or norvane-sim) makes a call of the simulated
// machine fail the way Windows can make it fail. A rule names the call, what
// its subject must contain, which program must make it, from which matching
// call on it fires, how often, and the Windows error it gives. Rules are
// machine-wide, so they reach the calls of every process of the machine.
// Their texts are the host's UTF-8, as norvane-sim takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

struct FaultRule {
  // The Windows call, as its boundary function is named ("CreateProcessA").
  std::string call;
  // A text the call's subject (its path, command line, key name, ...) must
  // contain, ignoring ASCII letter case; empty matches every subject.
  std::string match;
  // The calling program's image file name ("xray.exe"), ignoring letter
  // case; empty matches every program.
  std::string program;
  // The matching call that fails first: 1 for the first one.
  std::uint32_t fromCall = 1;
  // How many matching calls fail from then on; 0 for all of them.
  std::uint32_t times = 1;
  // The Windows error the call reports (its last error, LSTATUS, HRESULT,
  // ... as the call reports errors).
  std::uint32_t error = 0;
  // Matching calls seen so far, and how many of them failed.
  std::uint32_t seen = 0;
  std::uint32_t fired = 0;
  bool operator==(const FaultRule&) const = default;
};

// Errors a rule may give that no Windows call reports: rather than failing
// the call, they stand for what can befall the calling process there, so that
// any call a rule reaches is a kill point for crash tests.
// - kFaultEndsProcess: the process ends at once, as when it crashes or is
//   killed: no exit-time code runs (no destructor, no flush), and its exit
//   code reads 1.
// - kFaultHangsProcess: the call never returns, as in a process that stops
//   responding, until the process is killed. A call made inside a machine
//   transaction would hold the whole machine meanwhile, so there the
//   process ends instead.
// - kFaultStallsCall: the call waits two seconds, then does its work, as the
//   call of a thread that a busy machine holds up, so that a test can order
//   two threads' steps. Inside a machine transaction it does not wait.
inline constexpr std::uint32_t kFaultEndsProcess = 0xDEAD0001;
inline constexpr std::uint32_t kFaultHangsProcess = 0xDEAD0002;
inline constexpr std::uint32_t kFaultStallsCall = 0xDEAD0003;

// The faults document.
struct FaultRules {
  static constexpr char kName[] = "faults";
  static constexpr int kVersion = 1;
  std::vector<FaultRule> rules;
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  bool operator==(const FaultRules&) const = default;
};

// Counts the call against every rule it matches and returns the error of
// the first rule that fires. The counts are stored at once, even when the
// call happens inside a transaction that then fails. Costs one file lookup
// when the machine has no rules.
std::optional<std::uint32_t> InjectedFault(std::string_view call, std::string_view subject);

// False when the rule names no call or the machine cannot store it.
bool AddFaultRule(const FaultRule& rule);

// For a test of a race: change, made to the machine as another process could
// make it, runs in this process right before the nth of its next calls of the
// named call (1 for the very next one) does its work, as that call asks for
// its faults. One change waits at a time; a new one replaces it.
void ChangeBeforeCall(std::string_view call, std::uint32_t nth, std::function<void()> change);
// False when the machine does not exist or cannot store the change.
bool ClearFaultRules();

}  // namespace platform::sim
