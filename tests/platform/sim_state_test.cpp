// The simulated machine's shared state: documents, transactions, owners and
// fault rules, as the processes of one machine see them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "tests/platform/sim_state_documents.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace fs = std::filesystem;
using norvane::test::Counter;
using norvane::test::Leases;
using norvane::test::TestMachine;
using platform::sim::FaultRule;
using platform::sim::FaultRules;
using platform::sim::kTransactionSucceeded;
using platform::sim::Owner;
using platform::sim::Read;
using platform::sim::Transact;
using platform::sim::Transaction;

using platform::kErrorAccessDenied;
using platform::kErrorPathNotFound;
// The result the unstorable-document case below expects from Transact.
constexpr std::uint32_t kErrorWriteFault = 29;

// Setting 0 returns the counter to its default, which is then not stored.
std::uint32_t SetCounter(int value) {
  return Transact([&](Transaction& transaction) {
    transaction.Get<Counter>().value = value;
    return kTransactionSucceeded;
  });
}

// Appends without checking for a lease of the same name.
std::uint32_t AddLease(const std::string& name, const Owner& owner) {
  return Transact([&](Transaction& transaction) {
    transaction.Get<Leases>().leases.push_back({name, owner});
    return kTransactionSucceeded;
  });
}

// Returns the raw stored text of a named document, or "" when the machine holds none by that name.
std::string Stored(const std::string& name) {
  for (const auto& [stored, text] : platform::sim::StoredDocuments()) {
    if (stored == name) return text;
  }
  return {};
}

// Builds a rule from the fields the tests vary. seen and fired keep their defaults.
FaultRule Rule(const std::string& call, const std::string& match, const std::string& program,
               std::uint32_t fromCall, std::uint32_t times, std::uint32_t error) {
  FaultRule rule;
  rule.call = call;
  rule.match = match;
  rule.program = program;
  rule.fromCall = fromCall;
  rule.times = times;
  rule.error = error;
  return rule;
}

// The quoted path of sim_state_child.exe beside this program, followed by the arguments.
std::string ChildLine(const std::string& arguments) {
  const std::wstring self = TestMachine::OwnProgramPath();
  return norvane::test::Quoted(self.substr(0, self.find_last_of(L'\\')) +
                               L"\\sim_state_child.exe") +
         " " + arguments;
}

// The part after the last backslash, for example "sim_state_test.exe". It is narrowed to ANSI to
// match a rule's program field.
std::string OwnProgramFileName() {
  const std::wstring self = TestMachine::OwnProgramPath();
  return platform::WideToAnsi(self.substr(self.find_last_of(L'\\') + 1));
}

// The command line is copied into a writable buffer for CreateProcessA. The startup info and the
// inherit flag are used only to hand a child a pipe. A failed start is recorded with EXPECT, and
// the result is returned anyway.
platform::ProcessInformation StartChild(const std::string& arguments,
                                        const platform::StartupInfo& startup = {},
                                        bool inheritHandles = false) {
  std::vector<char> line = norvane::test::Writable(ChildLine(arguments));
  platform::ProcessInformation child;
  EXPECT_TRUE(platform::CreateProcessA(nullptr, line.data(), inheritHandles,
                                       platform::kCreateNoWindow, nullptr, nullptr, startup,
                                       &child))
      << arguments;
  return child;
}

// Waits up to 60 s. exitCode starts at 1, so a failed GetExitCodeProcess reads as failure. Both
// handles are closed, so child must not be used afterwards.
std::uint32_t WaitForChild(const platform::ProcessInformation& child) {
  EXPECT_EQ(platform::WaitForSingleObject(child.process, 60000), platform::kWaitObject0);
  std::uint32_t exitCode = 1;
  platform::GetExitCodeProcess(child.process, &exitCode);
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  return exitCode;
}

// The state letter of a Linux process (field 3 of /proc/<pid>/stat).
char ProcessState(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t nameEnd = text.rfind(") ");
  return nameEnd == std::string::npos ? '?' : text[nameEnd + 2];
}

class SimStateTest : public ::testing::Test {
 protected:
  // Where the machine keeps its documents, one file per document name.
  fs::path StateFolder() const { return platform::sim::MachineDir() / "state"; }

  TestMachine machine_;
};

// Three child processes and three threads each add 150 through transactions. Only if no increment
// is lost does the counter end at 900, which is 6 × kEach, stored as "900".
TEST_F(SimStateTest, ChangesFromSeveralProcessesAndThreadsAreNotLost) {
  constexpr int kEach = 150;
  std::vector<platform::ProcessInformation> children;
  for (int i = 0; i < 3; ++i) children.push_back(StartChild("count " + std::to_string(kEach)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < kEach; ++n) {
        Transact([](Transaction& transaction) {
          ++transaction.Get<Counter>().value;
          return kTransactionSucceeded;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const platform::ProcessInformation& child : children) EXPECT_EQ(WaitForChild(child), 0u);
  EXPECT_EQ(Read<Counter>().value, 6 * kEach);
  EXPECT_EQ(Stored("test-counter"), "test-counter v1\n900\n");
}

// A counter at its default has no file. Setting it back to 0 after 3 removes the stored file, and
// merely taking a document in a transaction creates nothing.
TEST_F(SimStateTest, DocumentHoldingItsDefaultIsNotStored) {
  EXPECT_EQ(Read<Counter>(), Counter{});
  ASSERT_EQ(SetCounter(3), kTransactionSucceeded);
  EXPECT_EQ(Read<Counter>().value, 3);
  ASSERT_EQ(SetCounter(0), kTransactionSucceeded);
  EXPECT_FALSE(fs::exists(StateFolder() / "test-counter"));
  // Looking at a document in a transaction stores nothing either.
  Transact([](Transaction& transaction) {
    transaction.Get<Leases>();
    return kTransactionSucceeded;
  });
  EXPECT_FALSE(fs::exists(StateFolder() / "test-leases"));
}

// A transaction that returns an error stores neither of its changes.
TEST_F(SimStateTest, FailedTransactionWritesNothing) {
  ASSERT_EQ(SetCounter(1), kTransactionSucceeded);
  ASSERT_EQ(AddLease("ours", platform::sim::CurrentOwner()), kTransactionSucceeded);
  const auto before = platform::sim::StoredDocuments();
  const auto changeBoth = [](std::uint32_t result) {
    return Transact([&](Transaction& transaction) {
      transaction.Get<Counter>().value = 7;
      transaction.Get<Leases>().leases.push_back({"more", platform::sim::CurrentOwner()});
      return result;
    });
  };
  EXPECT_EQ(changeBoth(kErrorAccessDenied), kErrorAccessDenied);
  EXPECT_EQ(platform::sim::StoredDocuments(), before);

  // One document that cannot be stored keeps the other from being stored.
  fs::create_directory(StateFolder() / "test-leases.new");
  EXPECT_EQ(changeBoth(kTransactionSucceeded), kErrorWriteFault);
  fs::remove(StateFolder() / "test-leases.new");
  EXPECT_EQ(platform::sim::StoredDocuments(), before);
  EXPECT_FALSE(fs::exists(StateFolder() / "test-counter.new"));
}

// Hard links show whether a file was replaced, because a rewrite renames a new file into place.
// The counter is set to the value it already holds and keeps its file, while the leases change and
// get a new one. The reads beforehand must not rewrite either.
TEST_F(SimStateTest, UnchangedDocumentsAreNotRewritten) {
  ASSERT_EQ(SetCounter(1), kTransactionSucceeded);
  ASSERT_EQ(AddLease("first", platform::sim::CurrentOwner()), kTransactionSucceeded);
  // A rewrite renames a new file into place, which the links do not follow.
  const fs::path counter = StateFolder() / "test-counter";
  const fs::path leases = StateFolder() / "test-leases";
  fs::create_hard_link(counter, machine_.HostPath(L"C:\\counter.link"));
  fs::create_hard_link(leases, machine_.HostPath(L"C:\\leases.link"));

  Read<Counter>();
  Read<Leases>();
  ASSERT_EQ(Transact([](Transaction& transaction) {
              transaction.Get<Counter>().value = 1;
              transaction.Get<Leases>().leases.push_back({"second", platform::sim::CurrentOwner()});
              return kTransactionSucceeded;
            }),
            kTransactionSucceeded);
  EXPECT_TRUE(fs::equivalent(counter, machine_.HostPath(L"C:\\counter.link")));
  EXPECT_FALSE(fs::equivalent(leases, machine_.HostPath(L"C:\\leases.link")));
  EXPECT_TRUE(Read<Leases>().Holds("second"));
}

// Records each sweep in the counter, through a transaction of its own.
struct SweepCounting {
  static constexpr char kName[] = "test-sweeps";
  static constexpr int kVersion = 1;
  std::string EncodeBody() const { return {}; }
  bool DecodeBody(std::string_view, std::string*) { return true; }
  bool SweepDeadOwners() {
    Transact([](Transaction& transaction) {
      ++transaction.Get<Counter>().value;
      return kTransactionSucceeded;
    });
    return false;
  }
  bool operator==(const SweepCounting&) const = default;
};

// An inner transaction starts from the outer one's uncommitted documents. Its success hands its
// changes to the outer one, and its failure drops them. Nothing reaches the stored files until the
// outermost transaction succeeds, so the counter is stored as 2 and the leases are not stored at
// all.
TEST_F(SimStateTest, NestedTransactionsWorkOnCopiesOfTheOuterOnes) {
  const std::uint32_t outer = Transact([&](Transaction& transaction) {
    transaction.Get<Counter>().value = 1;
    EXPECT_EQ(Transact([](Transaction& inner) {
                EXPECT_EQ(inner.Get<Counter>().value, 1);
                inner.Get<Counter>().value = 2;
                return kTransactionSucceeded;
              }),
              kTransactionSucceeded);
    EXPECT_EQ(Transact([](Transaction& inner) {
                inner.Get<Counter>().value = 99;
                inner.Get<Leases>().leases.push_back({"lost", platform::sim::CurrentOwner()});
                return kErrorAccessDenied;
              }),
              kErrorAccessDenied);
    EXPECT_EQ(transaction.Get<Counter>().value, 2);
    EXPECT_TRUE(transaction.Get<Leases>().leases.empty());
    // A read inside a transaction sees the transaction's documents, while
    // the machine still holds what was stored.
    EXPECT_EQ(Read<Counter>().value, 2);
    EXPECT_EQ(Stored("test-counter"), "");
    return kTransactionSucceeded;
  });
  EXPECT_EQ(outer, kTransactionSucceeded);
  EXPECT_EQ(Stored("test-counter"), "test-counter v1\n2\n");
  EXPECT_EQ(Stored("test-leases"), "");

  // An inner success is undone by the outer failure.
  Transact([](Transaction&) {
    Transact([](Transaction& inner) {
      inner.Get<Counter>().value = 5;
      return kTransactionSucceeded;
    });
    return kErrorAccessDenied;
  });
  EXPECT_EQ(Read<Counter>().value, 2);

  // A transaction run while a read sweeps the document it reads is its own.
  Read<SweepCounting>();
  EXPECT_EQ(Read<Counter>().value, 3);
}

// Each stored text is written over the file directly. A wrong version is reported on stderr, while
// a bad body, a wrong name or a missing body is not. All of them read as 0 and stay on disk
// untouched. The next increment starts from 0 and rewrites the file in the current form, as 1.
TEST_F(SimStateTest, DocumentOfAnotherVersionReadsAsDefaultAndIsRemade) {
  const struct {
    const char* stored;
    const char* reported;
  } cases[] = {
      {"test-counter v2\n5\n", "stored as version 2, where this sim reads version 1"},
      {"test-counter v1\nfive\n", nullptr},
      {"counter v1\n5\n", nullptr},
      {"test-counter v1", nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(StateFolder() / "test-counter", std::ios::trunc) << c.stored;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Read<Counter>().value, 0) << c.stored;
    const std::string reported = ::testing::internal::GetCapturedStderr();
    // Reported once per process and document.
    if (c.reported != nullptr) {
      EXPECT_NE(reported.find(c.reported), std::string::npos) << reported;
    } else {
      EXPECT_EQ(reported, "") << c.stored;
    }
    EXPECT_EQ(Stored("test-counter"), c.stored);
    ASSERT_EQ(Transact([](Transaction& transaction) {
                ++transaction.Get<Counter>().value;
                return kTransactionSucceeded;
              }),
              kTransactionSucceeded);
    EXPECT_EQ(Stored("test-counter"), "test-counter v1\n1\n") << c.stored;
  }
}

// An owner is a pid together with its start time. The same pid with another start time is not
// alive, and neither is the default owner. FormatOwner's text parses back to the same owner, while
// malformed or partial text, signs and stray spaces give nullopt.
TEST_F(SimStateTest, OwnersAreProcessesWithTheirStartTime) {
  const Owner self = platform::sim::CurrentOwner();
  EXPECT_TRUE(platform::sim::IsAlive(self));
  EXPECT_FALSE(platform::sim::IsAlive({self.pid, self.startTime + 1}));
  EXPECT_FALSE(platform::sim::IsAlive({}));
  EXPECT_EQ(platform::sim::ParseOwner(platform::sim::FormatOwner(self)), self);
  for (const char* bad : {"", "12", "12/", "/5", "a/5", "12/5x", "-1/5", "12 /5"}) {
    EXPECT_EQ(platform::sim::ParseOwner(bad), std::nullopt) << bad;
  }
}

// The child takes a lease and prints its owner through a pipe. The pipe is made inheritable, but
// its read end is made non-inheritable, so only the write end reaches the child. Our copy of the
// write end is closed after the start, so ReadAll ends when the child exits.
TEST_F(SimStateTest, DeadOwnersObjectsAreSweptByTransactionsNotByReads) {
  ASSERT_EQ(AddLease("ours", platform::sim::CurrentOwner()), kTransactionSucceeded);
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&readEnd, &writeEnd, true));
  platform::SetHandleInheritable(readEnd, false);
  platform::StartupInfo startup;
  startup.flags = platform::kStartfUseStdHandles;
  startup.stdOutput = writeEnd;
  const platform::ProcessInformation child = StartChild("lease theirs", startup, true);
  platform::CloseHandle(writeEnd);
  const std::optional<Owner> theirs = platform::sim::ParseOwner(norvane::test::ReadAll(readEnd));
  platform::CloseHandle(readEnd);
  ASSERT_TRUE(theirs.has_value());

  // Not waited for yet, the child stays a zombie: ended, not alive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls up to 30 s until the child shows as a zombie: it has ended but is not yet reaped, since
  // WaitForChild comes later.
  while (ProcessState(theirs->pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ProcessState(theirs->pid), 'Z');
  // A zombie counts as dead, so reads drop its lease, yet the stored text still holds it.
  EXPECT_FALSE(platform::sim::IsAlive(*theirs));
  const std::string withTheirs = Stored("test-leases");
  EXPECT_NE(withTheirs.find("theirs"), std::string::npos);
  EXPECT_TRUE(Read<Leases>().Holds("ours"));
  EXPECT_FALSE(Read<Leases>().Holds("theirs"));
  EXPECT_EQ(Stored("test-leases"), withTheirs);
  EXPECT_EQ(WaitForChild(child), 0u);

  // A transaction that does not look at the document leaves it alone.
  ASSERT_EQ(SetCounter(1), kTransactionSucceeded);
  EXPECT_EQ(Stored("test-leases"), withTheirs);
  ASSERT_EQ(Transact([](Transaction& transaction) {
              transaction.Get<Leases>();
              return kTransactionSucceeded;
            }),
            kTransactionSucceeded);
  EXPECT_EQ(
      Stored("test-leases"),
      "test-leases v1\nours " + platform::sim::FormatOwner(platform::sim::CurrentOwner()) + "\n");
}

// The child adds to the counter until the machine folder is gone, and then tries once more to
// store a fault rule, a clock and a count. Its exit code 0 means all three failed. This process
// then finds every read at its default, every change failing and the folder not made again.
TEST_F(SimStateTest, DeletedMachineStaysDeleted) {
  const platform::ProcessInformation child = StartChild("count-until-gone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A non-zero counter shows that the child has started writing before the folder is removed.
  while (Read<Counter>().value == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(Read<Counter>().value, 0);
  // The child's writes may land while the folder is emptied: retry.
  const fs::path machine = platform::sim::MachineDir();
  std::error_code error;
  // The child's writes can recreate files during removal, so removal repeats until the folder is
  // gone. The error_code overload keeps a failed pass from throwing.
  while (fs::exists(machine) && std::chrono::steady_clock::now() < deadline) {
    fs::remove_all(machine, error);
  }
  EXPECT_EQ(WaitForChild(child), 0u);
  EXPECT_FALSE(fs::exists(machine));

  EXPECT_EQ(Read<Counter>(), Counter{});
  EXPECT_EQ(SetCounter(4), kErrorPathNotFound);
  EXPECT_TRUE(platform::sim::StoredDocuments().empty());
  EXPECT_EQ(platform::sim::InjectedFault("CreateProcessA", "x"), std::nullopt);
  EXPECT_FALSE(platform::sim::AddFaultRule(Rule("CreateProcessA", "", "", 1, 1, 2)));
  EXPECT_FALSE(platform::sim::SetClock(0));
  EXPECT_FALSE(fs::exists(machine));
}

// Rules with spaces, percent signs, tabs, line breaks, '=' and other unusual text round-trip
// through EncodeBody and DecodeBody. AddFaultRule keeps the seen and fired counts it is given,
// such as the 7 and 4 here.
TEST_F(SimStateTest, FaultRulesRoundTripThroughTheirDocument) {
  FaultRules rules;
  rules.rules = {
      Rule("CreateProcessA", "", "", 1, 1, 2),
      Rule("RegSetValueExW", "100% sure\tnot\r\nhere=there", "My App.exe", 3, 0, 0x80070005),
      Rule("odd call%20", "\x7f\x01 caf\xc3\xa9", "", 1, 2, 5),
  };
  rules.rules[1].seen = 7;
  rules.rules[1].fired = 4;
  FaultRules decoded;
  std::string error;
  ASSERT_TRUE(decoded.DecodeBody(rules.EncodeBody(), &error)) << error;
  EXPECT_EQ(decoded, rules);
  for (const FaultRule& rule : rules.rules) ASSERT_TRUE(platform::sim::AddFaultRule(rule));
  EXPECT_EQ(Read<FaultRules>(), rules);

  // A valid line is "rule" followed by exactly these nine fields in this order. A line fails if a
  // field is missing, repeated or extra, if the keyword differs, if a percent escape is bad, if a
  // number is non-numeric or negative, or if a field has no '='.
  const std::string good = "rule call=A match= program= from=1 times=1 error=5 seen=0 fired=0";
  EXPECT_TRUE(FaultRules{}.DecodeBody(good + "\n", &error)) << error;
  for (const std::string& bad : std::vector<std::string>{
           "rule call=A match= program= from=1 times=1 error=5 seen=0",
           good + " fired=0",
           good + " extra=1",
           "fault call=A match= program= from=1 times=1 error=5 seen=0 fired=0",
           "rule call=A match=%4 program= from=1 times=1 error=5 seen=0 fired=0",
           "rule call=A match=%G0 program= from=1 times=1 error=5 seen=0 fired=0",
           "rule call=A match= program= from=one times=1 error=5 seen=0 fired=0",
           "rule call=A match= program= from=1 times=1 error=-5 seen=0 fired=0",
           "rule call=A match= program= from=1 times=1 error=5 seen=0 fired",
       }) {
    EXPECT_FALSE(FaultRules{}.DecodeBody(bad + "\n", &error)) << bad;
  }
}

// A rule counts a call in seen only when the call name matches exactly and the subject and program
// match. It fires when seen has reached fromCall and fired is below times, and times 0 means no
// limit. Program and subject are matched regardless of case. On one call every matching rule
// counts, but only the first one eligible fires, which is why the second rule's error 6 comes on
// the second call.
TEST_F(SimStateTest, FaultRulesFireAsTheirCountsSay) {
  const std::string self = OwnProgramFileName();
  std::string upperSelf = self;
  // An upper-cased copy of our own file name shows that program matching ignores case.
  for (char& c : upperSelf) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using Call = std::pair<const char*, const char*>;
  using Results = std::vector<std::optional<std::uint32_t>>;
  const Call create{"CreateProcessA", "C:\\x\\XRAY.exe run"};
  const Call other{"CreateProcessA", "C:\\x\\other.exe"};
  const struct {
    const char* what;
    std::vector<FaultRule> rules;
    std::vector<Call> calls;
    Results expected;
  } cases[] = {
      {"first call once", {Rule("CreateProcessA", "", "", 1, 1, 2)}, {create, create}, {2, {}}},
      {"from the second, twice",
       {Rule("CreateProcessA", "", "", 2, 2, 2)},
       {create, create, create, create},
       {{}, 2, 2, {}}},
      {"every call from the third",
       {Rule("CreateProcessA", "", "", 3, 0, 2)},
       {create, create, create, create},
       {{}, {}, 2, 2}},
      {"only matching subjects count",
       {Rule("CreateProcessA", "xray", "", 2, 1, 2)},
       {create, other, other, create},
       {{}, {}, {}, 2}},
      {"the call name is exact",
       {Rule("createprocessa", "", "", 1, 0, 2), Rule("CreateProcess", "", "", 1, 0, 2)},
       {create},
       {{}}},
      {"this program, in any case",
       {Rule("CreateProcessA", "", upperSelf, 1, 1, 2)},
       {create},
       {2}},
      {"another program", {Rule("CreateProcessA", "", "other.exe", 1, 0, 2)}, {create}, {{}}},
      {"the first rule that fires wins, the others still count",
       {Rule("CreateProcessA", "", "", 1, 1, 5), Rule("CreateProcessA", "", "", 1, 1, 6)},
       {create, create, create},
       {5, 6, {}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::sim::ClearFaultRules());
    for (const FaultRule& rule : c.rules) ASSERT_TRUE(platform::sim::AddFaultRule(rule));
    Results results;
    for (const auto& [call, subject] : c.calls) {
      results.push_back(platform::sim::InjectedFault(call, subject));
    }
    EXPECT_EQ(results, c.expected) << c.what;
  }

  // A call counted inside a transaction that fails stays counted.
  ASSERT_TRUE(platform::sim::ClearFaultRules());
  ASSERT_TRUE(platform::sim::AddFaultRule(Rule("CreateProcessA", "", "", 1, 1, 2)));
  EXPECT_EQ(Transact([&](Transaction&) {
              return platform::sim::InjectedFault(create.first, create.second).value_or(0);
            }),
            2u);
  EXPECT_EQ(platform::sim::InjectedFault(create.first, create.second), std::nullopt);
  const FaultRule counted = Read<FaultRules>().rules.at(0);
  EXPECT_EQ(counted.seen, 2u);
  EXPECT_EQ(counted.fired, 1u);

  // Without rules the machine stores no faults document.
  ASSERT_TRUE(platform::sim::ClearFaultRules());
  EXPECT_EQ(platform::sim::InjectedFault(create.first, create.second), std::nullopt);
  EXPECT_FALSE(fs::exists(StateFolder() / "faults"));
}

// The rule is added here but names the child program in upper case, so calls made here are not
// counted. The child's calls, on the subject "Tunnel.log", run in separate processes and count 1,
// 2 and 3. Only the second one fires 32, and seen ends at 3.
TEST_F(SimStateTest, FaultSetByOneProcessFiresInAnother) {
  ASSERT_TRUE(platform::sim::AddFaultRule(
      Rule("CreateFileW", "tunnel.log", "SIM_STATE_CHILD.exe", 2, 1, 32)));
  const auto childFault = [] {
    return norvane::test::RunToEnd(ChildLine("fault CreateFileW C:\\logs\\Tunnel.log")).out;
  };
  EXPECT_EQ(platform::sim::InjectedFault("CreateFileW", "C:\\logs\\tunnel.log"), std::nullopt);
  EXPECT_EQ(childFault(), "none");
  EXPECT_EQ(childFault(), "32");
  EXPECT_EQ(childFault(), "none");
  EXPECT_EQ(Read<FaultRules>().rules.at(0).seen, 3u);
}

}  // namespace
