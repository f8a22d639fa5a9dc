// Processes of the simulated host beyond what Windows shows of them: the
// machine's process table, identities, how a Linux process's end reads as a
// Windows exit code, and what the sim accepts as a program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "platform/text.h"
#include "platform/toolhelp.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

namespace fs = std::filesystem;
using norvane::test::Finished;
using norvane::test::RunCmd;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;
using platform::sim::Identity;
using platform::sim::ProcessRow;
using platform::sim::ProcessTable;

// Timeout for every wait on a process's end and for the pidfd poll below: 30000 ms, so a hung
// child fails a test after half a minute rather than stalling the run.
constexpr std::uint32_t kEndWaitMs = 30000;

// Reads the whole table again on each call and scans it by pid, returning a copy of the row;
// nullopt means no row, which tests use to show a row was never written or has gone.
std::optional<ProcessRow> RowOf(std::uint32_t pid) {
  for (const ProcessRow& row : platform::sim::Read<ProcessTable>().rows) {
    if (row.process.pid == pid) return row;
  }
  return std::nullopt;
}

// Outcome of Start: error stays 0 on success and otherwise holds GetLastError taken right after
// the failed call, before any later call can overwrite it.
struct Started {
  bool started = false;
  std::uint32_t error = 0;
  platform::ProcessInformation info;
};

// A null environment or folder lets the child inherit this process's, as the inherited case in
// ChildGetsTheFolderAndEnvironmentGiven shows.
Started Start(const std::string& commandLine, const char* environment = nullptr,
              const char* currentDirectory = nullptr) {
  Started child;
  // CreateProcessA takes a mutable char pointer, so the line is copied into a writable buffer
  // first.
  std::vector<char> line = Writable(commandLine);
  child.started =
      platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow, environment,
                               currentDirectory, platform::StartupInfo{}, &child.info);
  child.error = child.started ? 0 : platform::GetLastError();
  return child;
}

// Waits for the end, reads the code, then closes both handles; each Started must be passed here or
// to Kill once, because closing this process's handles is what lets an ended child's row go.
std::uint32_t EndOf(const Started& child) {
  EXPECT_EQ(platform::WaitForSingleObject(child.info.process, kEndWaitMs), platform::kWaitObject0);
  std::uint32_t code = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(child.info.process, &code));
  platform::CloseHandle(child.info.process);
  platform::CloseHandle(child.info.thread);
  return code;
}

// Ends the child with code 1 and then reaps it through EndOf; callers mostly ignore the returned
// code.
std::uint32_t Kill(const Started& child) {
  platform::TerminateProcess(child.info.process, 1);
  return EndOf(child);
}

// The Linux processes whose parent is the process (field 4 of their
// /proc/<pid>/stat).
std::vector<std::uint32_t> LinuxChildrenOf(std::uint32_t parent) {
  std::vector<std::uint32_t> children;
  std::error_code error;
  // The error_code form keeps an unreadable /proc from throwing.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Skips non-numeric entries such as self, so only process folders are read.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or ") ", so the last ") "
    // marks where the state field begins; a process that vanished reads as empty text and is
    // skipped here.
    const std::size_t nameEnd = text.rfind(") ");
    if (nameEnd == std::string::npos) continue;
    unsigned parentOfEntry = 0;
    char state = 0;
    // The state character comes first and the parent pid second; both must parse before the pid is
    // compared.
    if (std::sscanf(text.c_str() + nameEnd + 2, "%c %u", &state, &parentOfEntry) == 2 &&
        parentOfEntry == parent) {
      children.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  return children;
}

// Compares each /proc/<pid>/fd link target with the path exactly, so the path must be absolute in
// the same form; a process that is gone or unreadable counts as holding nothing.
bool HoldsFile(std::uint32_t pid, const fs::path& file) {
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == file) return true;
  }
  return false;
}

// Polls the condition every few milliseconds for up to half a minute.
template <class Condition>
bool Eventually(Condition condition) {
  // Deadline matches kEndWaitMs; the condition is tried once more after each 5 ms sleep until it
  // holds or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SimProcessTest : public ::testing::Test {
 protected:
  // Resets the identity after each test, including one that stopped at a failed ASSERT in the
  // middle of a loop, so a changed identity never carries into the next test.
  ~SimProcessTest() override { platform::sim::SetCurrentIdentity(platform::sim::kStandardUser); }

  TestMachine machine_;
};

TEST_F(SimProcessTest, ChildRowIsWrittenBeforeItRunsAndKeepsItsCode) {
  // 305419896 is 0x12345678, a code wider than Linux's 8-bit exit status, so it can only come back
  // through the row.
  const Started child = Start(TestChildLine("exit 305419896"));
  ASSERT_TRUE(child.started);
  ASSERT_EQ(platform::WaitForSingleObject(child.info.process, kEndWaitMs), platform::kWaitObject0);
  // The row is read before EndOf closes this process's handles, since the ended child's row goes
  // with its last holder.
  const std::optional<ProcessRow> row = RowOf(child.info.processId);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->running);
  EXPECT_EQ(row->exitCode, 0x12345678u);
  EXPECT_EQ(row->image, TestMachine::TestChildPath());
  EXPECT_EQ(row->parent, platform::sim::CurrentOwner());
  EXPECT_EQ(row->identity, platform::sim::kStandardUser);
  // Only this process holds a handle to the child.
  EXPECT_EQ(row->holders, std::vector{platform::sim::CurrentOwner()});
  EXPECT_EQ(EndOf(child), 0x12345678u);
}

TEST_F(SimProcessTest, EndsOutsideExitProcessHaveWindowsCodes) {
  const struct {
    std::string steps;
    std::uint32_t exitCode;
  } cases[] = {
      // Returned from main: only Linux's 8 bits are known.
      {"return 52", 52},
      {"return 300", 300 & 0xFF},
      {"raise " + std::to_string(SIGSEGV), 0xC0000005},
      {"raise " + std::to_string(SIGBUS), 0xC0000005},
      {"raise " + std::to_string(SIGABRT), 3},
      {"raise " + std::to_string(SIGTERM), 1},
      {"raise " + std::to_string(SIGKILL), 1},
  };
  // Each case runs a fresh child, and a failure names its steps.
  for (const auto& c : cases) {
    EXPECT_EQ(RunToEnd(TestChildLine(c.steps)).exitCode, c.exitCode) << c.steps;
  }
}

TEST_F(SimProcessTest, ChildrenInheritTheIdentity) {
  const struct {
    Identity identity;
    const char* elevated;
  } cases[] = {
      {platform::sim::kStandardUser, "0"},
      {platform::sim::kElevatedUser, "1"},
      {platform::sim::kLocalSystem, "1"},
  };
  // Each identity is set, read back, and then checked in a grandchild through cmd.exe and in a
  // direct child's row.
  for (const auto& c : cases) {
    const std::string name = platform::sim::FormatIdentity(c.identity);
    platform::sim::SetCurrentIdentity(c.identity);
    EXPECT_EQ(platform::sim::CurrentIdentity(), c.identity) << name;
    // Through cmd.exe, a grandchild has it too.
    EXPECT_EQ(RunCmd(TestChildLine("elevated token")).out, c.elevated) << name;
    // The child sleeps so its row can be read while it runs, and Kill ends it before the next
    // case.
    const Started child = Start(TestChildLine("sleep 30000"));
    ASSERT_TRUE(child.started) << name;
    const std::optional<ProcessRow> row = RowOf(child.info.processId);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->identity, c.identity) << name;
    Kill(child);
  }
}

TEST_F(SimProcessTest, SetCurrentIdentityRewritesTheOwnRow) {
  // Asks for SYSTEM with elevation off; the result still equals kLocalSystem, so the flag is not
  // kept as given for that account.
  platform::sim::SetCurrentIdentity({platform::sim::Account::kSystem, false});
  // SYSTEM is always elevated.
  EXPECT_EQ(platform::sim::CurrentIdentity(), platform::sim::kLocalSystem);
  EXPECT_TRUE(platform::sim::HasAdminRights());
  EXPECT_EQ(RowOf(platform::GetCurrentProcessId())->identity, platform::sim::kLocalSystem);
  platform::sim::SetCurrentIdentity(platform::sim::kStandardUser);
  EXPECT_FALSE(platform::sim::HasAdminRights());
}

TEST_F(SimProcessTest, ProcessTheSimDidNotStartRegistersFromItsEnvironment) {
  // This test program was started by the test runner; on a fresh machine it
  // has no row until it needs one.
  EXPECT_FALSE(RowOf(platform::GetCurrentProcessId()));
  ::setenv("NORVANE_SIM_ACCOUNT", "admin", 1);
  // Registration happens on this first identity query, so the variable has to be set around it; it
  // is removed before the checks so that a failure cannot leave it set.
  const Identity identity = platform::sim::CurrentIdentity();
  ::unsetenv("NORVANE_SIM_ACCOUNT");
  EXPECT_EQ(identity, platform::sim::kElevatedUser);
  const std::optional<ProcessRow> row = RowOf(platform::GetCurrentProcessId());
  ASSERT_TRUE(row);
  // The image is this program's own Linux path mapped to its Windows form.
  EXPECT_EQ(row->image, platform::sim::WindowsPathOf(fs::read_symlink("/proc/self/exe")));
  EXPECT_TRUE(row->running);
}

TEST_F(SimProcessTest, AccessAcrossAccountsFollowsTheTokens) {
  using platform::sim::kElevatedUser;
  using platform::sim::kLocalSystem;
  using platform::sim::kStandardUser;
  constexpr std::uint32_t kTerminate = platform::kProcessTerminate;
  // Limited query plus synchronize is granted even on SYSTEM's processes to a standard caller,
  // while plain query information and terminate are refused across a higher token.
  constexpr std::uint32_t kQuery =
      platform::kProcessQueryLimitedInformation | platform::kSynchronize;
  const struct {
    Identity target;
    Identity caller;
    std::uint32_t access;
    bool granted;
  } cases[] = {
      {kLocalSystem, kStandardUser, kTerminate, false},
      {kLocalSystem, kStandardUser, kQuery, true},
      {kLocalSystem, kElevatedUser, kTerminate, true},
      {kElevatedUser, kStandardUser, kTerminate, false},
      {kElevatedUser, kStandardUser, platform::kProcessQueryInformation, false},
      {kStandardUser, kStandardUser, kTerminate, true},
      {kStandardUser, kLocalSystem, kTerminate, true},
  };
  for (const auto& c : cases) {
    const std::string name = platform::sim::FormatIdentity(c.caller) + " opening " +
                             platform::sim::FormatIdentity(c.target);
    // The child takes the target identity when it is created, so the caller's identity is only
    // switched in after Start.
    platform::sim::SetCurrentIdentity(c.target);
    const Started child = Start(TestChildLine("sleep 30000"));
    ASSERT_TRUE(child.started) << name;
    platform::sim::SetCurrentIdentity(c.caller);
    const platform::Handle opened = platform::OpenProcess(c.access, false, child.info.processId);
    EXPECT_EQ(opened != nullptr, c.granted) << name;
    if (opened != nullptr) {
      platform::CloseHandle(opened);
    } else {
      // A refused open must report access denied rather than some other error.
      EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied) << name;
    }
    Kill(child);
  }
  // System's own process is closed to everyone.
  platform::sim::SetCurrentIdentity(kLocalSystem);
  // pid 4 stays closed even to SYSTEM and even for limited query.
  EXPECT_EQ(platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, 4), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

TEST_F(SimProcessTest, ExecKeepsTheRow) {
  // sleep lives in /bin on some systems and only in /usr/bin on others.
  const std::string sleep = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  const Started child = Start(TestChildLine("exec " + sleep + " 30"));
  ASSERT_TRUE(child.started);
  const std::optional<ProcessRow> before = RowOf(child.info.processId);
  const fs::path exe = "/proc/" + std::to_string(child.info.processId) + "/exe";
  std::error_code error;
  // Polls for up to 3000 × 10 ms until /proc/<pid>/exe points at sleep, which shows the exec has
  // happened; canonical resolves /bin being a link to /usr/bin.
  for (int tries = 0; tries < 3000 && fs::read_symlink(exe, error) != fs::canonical(sleep);
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fs::read_symlink(exe, error), fs::canonical(sleep));
  // The whole row, read before the exec, must be unchanged after it.
  EXPECT_EQ(RowOf(child.info.processId), before);

  const platform::Handle snapshot =
      platform::CreateToolhelp32Snapshot(platform::kTh32csSnapProcess, 0);
  platform::ProcessEntry32W entry;
  bool listed = false;
  // Stops at the first entry with the child's pid; Toolhelp must still name the program that was
  // started, not sleep.
  for (bool more = platform::Process32FirstW(snapshot, &entry); more && !listed;
       more = platform::Process32NextW(snapshot, &entry)) {
    listed = entry.th32ProcessID == child.info.processId &&
             std::wstring(entry.szExeFile) == L"test_child.exe";
  }
  platform::CloseHandle(snapshot);
  EXPECT_TRUE(listed);

  const platform::Handle opened =
      platform::OpenProcess(platform::kProcessTerminate, false, child.info.processId);
  ASSERT_NE(opened, nullptr);
  // The exec'd process still ends through TerminateProcess, and code 9 reaches EndOf through the
  // creation handle.
  EXPECT_TRUE(platform::TerminateProcess(opened, 9));
  platform::CloseHandle(opened);
  EXPECT_EQ(EndOf(child), 9u);
}

TEST_F(SimProcessTest, OnlyLinuxProgramsRun) {
  machine_.WriteFile(L"C:\\bin\\data.exe", "not a program");
  machine_.WriteFile(L"C:\\bin\\script.exe", "#!/bin/sh\nexit 0\n");
  // The script is made executable, so the refusal comes from its content and not from missing
  // permissions.
  fs::permissions(machine_.HostPath(L"C:\\bin\\script.exe"), fs::perms::owner_all);
  for (const char* program : {"C:\\bin\\data.exe", "C:\\bin\\script.exe"}) {
    EXPECT_EQ(Start(program).error, platform::kErrorBadExeFormat) << program;
  }
  // A folder is no program either.
  std::vector<char> line = Writable("bin");
  platform::ProcessInformation child;
  EXPECT_FALSE(platform::CreateProcessA("C:\\bin", line.data(), false, platform::kCreateNoWindow,
                                        nullptr, nullptr, platform::StartupInfo{}, &child));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

TEST_F(SimProcessTest, ChildGetsTheFolderAndEnvironmentGiven) {
  // Writing keep.txt creates C:\work; the child gets C:\WORK, so the folder is matched regardless
  // of case.
  machine_.WriteFile(L"C:\\work\\keep.txt", "");
  EXPECT_EQ(EndOf(Start(TestChildLine("write made.txt=here"), nullptr, "C:\\WORK")), 0u);
  EXPECT_EQ(machine_.ReadFile(L"C:\\work\\made.txt"), "here");
  // A folder that does not exist fails the start itself with kErrorDirectory.
  EXPECT_EQ(Start(TestChildLine("exit 0"), nullptr, "C:\\no\\such\\folder").error,
            platform::kErrorDirectory);

  ::setenv("NORVANE_TEST_OURS", "ours", 1);
  // Entries are NUL-separated, and the literal's own trailing NUL ends the block with two NULs.
  const char block[] = "ALPHA=1\0BETA=two words\0NORVANE_SIM_ROOT=elsewhere\0";
  const Finished given = RunToEnd(TestChildLine("env ALPHA env BETA env NORVANE_TEST_OURS env "
                                                "NORVANE_SIM_ROOT"),
                                  nullptr, platform::kCreateNoWindow, block);
  // With no block, the child inherits this process's environment, NORVANE_TEST_OURS included.
  const Finished inherited = RunToEnd(TestChildLine("env NORVANE_TEST_OURS"));
  ::unsetenv("NORVANE_TEST_OURS");
  // The child stays on our machine whatever the block says.
  EXPECT_EQ(given.out, "1\ntwo words\n\n" + platform::sim::SimRoot().string() + "\n");
  EXPECT_EQ(inherited.out, "ours\n");
}

// As Windows keeps a process object: an ended process's row stays while a
// process holds a handle to it, and goes with the last one, closed or held
// by a process that has ended itself.
TEST_F(SimProcessTest, EndedProcessGoesWithItsLastHolder) {
  const Started sleeper = Start(TestChildLine("sleep 30000"));
  ASSERT_TRUE(sleeper.started);
  const std::string pid = std::to_string(sleeper.info.processId);
  // cmd.exe ends holding a handle to its child, test_child another one to
  // the sleeper, which it ends; this process holds its own handles.
  const Started cmd = Start("cmd.exe /C " + TestChildLine("kill " + pid + "=7"));
  ASSERT_TRUE(cmd.started);
  ASSERT_EQ(platform::WaitForSingleObject(cmd.info.process, kEndWaitMs), platform::kWaitObject0);
  ASSERT_EQ(platform::WaitForSingleObject(sleeper.info.process, kEndWaitMs),
            platform::kWaitObject0);
  const ProcessTable table = platform::sim::Read<ProcessTable>();
  // Three rows: this process, the sleeper held only by this process, and cmd.exe held by this
  // process; test_child's row went when cmd.exe, its last holder, ended, and its handle to the
  // sleeper went with its own end.
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0].process, platform::sim::CurrentOwner());
  EXPECT_EQ(table.rows[1].process.pid, sleeper.info.processId);
  EXPECT_EQ(table.rows[1].holders, std::vector{platform::sim::CurrentOwner()});
  EXPECT_EQ(table.rows[2].image, L"C:\\Windows\\system32\\cmd.exe");
  // Closing the last handles in EndOf removes both ended rows, leaving only this process.
  EXPECT_EQ(EndOf(sleeper), 7u);
  EXPECT_EQ(EndOf(cmd), 0u);
  EXPECT_EQ(platform::sim::Read<ProcessTable>().rows.size(), 1u);
}

// The creator holds the machine lock on one thread while another creates a
// child, which then waits for its row; the creator is killed meanwhile.
TEST_F(SimProcessTest, ChildNotYetLetGoKeepsNoLockAndEndsWithItsCreator) {
  const std::wstring self = TestMachine::OwnProgramPath();
  // The creator program sits in the same folder as this test program.
  const Started creator = Start(
      norvane::test::Quoted(self.substr(0, self.find_last_of(L'\\')) + L"\\sim_state_child.exe") +
      " start-while-held");
  ASSERT_TRUE(creator.started);
  std::vector<std::uint32_t> waiting;
  // The creator's single Linux child is the one still waiting to be let go.
  ASSERT_TRUE(Eventually([&] {
    waiting = LinuxChildrenOf(creator.info.processId);
    return !waiting.empty();
  }));
  ASSERT_EQ(waiting.size(), 1u);
  const std::uint32_t child = waiting[0];
  // A pidfd lets this process wait for the end of a process that is not its own child; the
  // descriptor becomes readable when that process ends.
  const int childEnd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(childEnd, 0);

  const fs::path lock = platform::sim::MachineDir() / "state.lock";
  // The waiting child must not keep the lock file open.
  EXPECT_TRUE(Eventually([&] { return !HoldsFile(child, lock); }));
  // Killed from outside: TerminateProcess would wait for the lock it holds.
  ::kill(static_cast<pid_t>(creator.info.processId), SIGKILL);
  pollfd ended{childEnd, POLLIN, 0};
  // The child has to end by itself once its creator is gone; if it does not, it is killed so it
  // does not outlive the test.
  const bool childEnded = ::poll(&ended, 1, static_cast<int>(kEndWaitMs)) == 1;
  EXPECT_TRUE(childEnded);
  if (!childEnded) ::kill(static_cast<pid_t>(child), SIGKILL);
  ::close(childEnd);
  // Reaps the creator's handles; the waiting child must never have got a row.
  EndOf(creator);
  EXPECT_FALSE(RowOf(child));
}

TEST_F(SimProcessTest, DeletedMachineStaysDeleted) {
  const fs::path ours = platform::sim::SimRoot();
  const fs::path gone = ours / "gone";
  // Points the sim at a root that does not exist and switches back right after Start, before any
  // check can stop the test.
  platform::sim::UseSimRoot(gone);
  const Started child = Start(TestChildLine("exit 0"));
  platform::sim::UseSimRoot(ours);
  EXPECT_FALSE(child.started);
  EXPECT_EQ(child.error, platform::kErrorPathNotFound);
  // The failed start must not recreate the deleted machine's folder.
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
