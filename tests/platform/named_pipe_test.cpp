/*
 * Tests the platform named-pipe calls and the synchronization objects beside them. Byte-mode
 * instances come from NewInstance and clients from OpenClient, and the tests check the order of
 * connect, read, write and disconnect and the error each misstep gives. They also cover waiting
 * for a free instance, clients in child processes, cancelled waits, events, duplicated process
 * handles, named mutexes and private namespaces. UniquePipeName adds the process id to each pipe
 * name, so separate test processes use separate pipes. Off Windows, two tests switch the simulated
 * identity, which is process-wide, and both finish on the elevated identity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

#ifndef _WIN32
#include "platform/sim/identity.h"
#endif

namespace {

using norvane::test::Finished;
using norvane::test::RunToEnd;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;

// Read access plus the write rights the client uses to send data and to change its pipe state,
// without full generic write.
constexpr std::uint32_t kClientAccess =
    platform::kGenericRead | platform::kFileWriteData | platform::kFileWriteAttributes;

// For purpose "talk" in process 1234 this gives \\.\pipe\norvane-test-talk-1234.
std::wstring UniquePipeName(const char* purpose) {
  return L"\\\\.\\pipe\\norvane-test-" + platform::AnsiToWide(purpose) + L"-" +
         std::to_wstring(platform::GetCurrentProcessId());
}

// Duplex byte pipe with blocking waits that refuses remote clients, with 64 KiB buffers each way;
// maxInstances caps how many instances of the name may exist at once.
platform::Handle NewInstance(const std::wstring& name, std::uint32_t maxInstances = 1,
                             std::uint32_t extraOpenMode = 0) {
  return platform::CreateNamedPipeW(name.c_str(), platform::kPipeAccessDuplex | extraOpenMode,
                                    platform::kPipeTypeByte | platform::kPipeReadmodeByte |
                                        platform::kPipeWait | platform::kPipeRejectRemoteClients,
                                    maxInstances, 65536, 65536, 0, nullptr);
}

platform::Handle OpenClient(const std::wstring& name) {
  // Share mode 0 and open-existing: fails with file-not-found when no instance exists, and with
  // pipe-busy when every instance already has a client.
  return platform::CreateFileW(name.c_str(), kClientAccess, 0, platform::kOpenExisting, 0);
}

// Returns at most 64 bytes from one read, and "" when the read fails, so a caller cannot tell a
// failure from an empty read.
std::string ReadSome(platform::Handle pipe) {
  char buffer[64];
  std::uint32_t count = 0;
  if (!platform::ReadFile(pipe, buffer, sizeof buffer, &count)) return "";
  return std::string(buffer, count);
}

// True only when the call succeeds and every byte was written.
bool WriteText(platform::Handle pipe, const std::string& text) {
  std::uint32_t count = 0;
  return platform::WriteFile(pipe, text.data(), static_cast<std::uint32_t>(text.size()), &count) &&
         count == text.size();
}

class NamedPipeTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(NamedPipeTest, ClientAndServerTalkUntilTheServerDisconnects) {
  const std::wstring name = UniquePipeName("talk");
  const platform::Handle server = NewInstance(name);
  ASSERT_NE(server, platform::kInvalidHandleValue) << platform::GetLastError();
  const platform::Handle client = OpenClient(name);
  ASSERT_NE(client, platform::kInvalidHandleValue) << platform::GetLastError();
  // Puts the client in byte read mode, matching the server's mode.
  ASSERT_TRUE(platform::SetNamedPipeHandleState(client, platform::kPipeReadmodeByte));

  // The client came before the server asked.
  EXPECT_FALSE(platform::ConnectNamedPipe(server));
  // Connect fails with pipe-connected when a client is already there, which still counts as
  // connected.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeConnected);
  std::uint32_t clientId = 0;
  // The server can tell which process its client belongs to; here it is this same process.
  ASSERT_TRUE(platform::GetNamedPipeClientProcessId(server, &clientId));
  EXPECT_EQ(clientId, platform::GetCurrentProcessId());

  ASSERT_TRUE(WriteText(client, "ping"));
  EXPECT_EQ(ReadSome(server), "ping");
  ASSERT_TRUE(WriteText(server, "pong"));
  std::uint32_t available = 0;
  // Peek reports the 4 bytes of "pong" as waiting without removing them, so the read after it
  // still gets them.
  ASSERT_TRUE(platform::PeekNamedPipe(client, &available));
  EXPECT_EQ(available, 4u);
  EXPECT_EQ(ReadSome(client), "pong");
  // Waits until the client has read everything the server wrote.
  ASSERT_TRUE(platform::FlushFileBuffers(server));

  // After a disconnect, reads at either end fail with pipe-not-connected.
  ASSERT_TRUE(platform::DisconnectNamedPipe(server));
  char byte = 0;
  std::uint32_t count = 0;
  EXPECT_FALSE(platform::ReadFile(client, &byte, 1, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeNotConnected);
  EXPECT_FALSE(platform::ReadFile(server, &byte, 1, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeNotConnected);
  platform::CloseHandle(client);
  platform::CloseHandle(server);
  // The pipe went with its last instance.
  EXPECT_EQ(OpenClient(name), platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(NamedPipeTest, ClosedOtherEndBreaksThePipe) {
  const std::wstring name = UniquePipeName("broken");
  const platform::Handle server = NewInstance(name);
  ASSERT_NE(server, platform::kInvalidHandleValue);
  const platform::Handle client = OpenClient(name);
  ASSERT_NE(client, platform::kInvalidHandleValue);
  platform::CloseHandle(client);
  // A client that connected and left before the server asked.
  EXPECT_FALSE(platform::ConnectNamedPipe(server));
  // Connect reports a client that already left with no-data.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoData);
  char byte = 0;
  std::uint32_t count = 0;
  // Reading the broken pipe fails with broken-pipe, while writing to it fails with no-data.
  EXPECT_FALSE(platform::ReadFile(server, &byte, 1, &count));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBrokenPipe);
  EXPECT_FALSE(WriteText(server, "x"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoData);
  platform::CloseHandle(server);
}

TEST_F(NamedPipeTest, WaitFailsAtOnceWithoutAPipeAndWaitsWhileEveryInstanceIsBusy) {
  const std::wstring name = UniquePipeName("wait");
  const auto before = std::chrono::steady_clock::now();
  // With no instance of the name, the wait returns at once, well inside its 5-second timeout.
  EXPECT_FALSE(platform::WaitNamedPipeW(name.c_str(), 5000));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  const platform::Handle server = NewInstance(name);
  ASSERT_NE(server, platform::kInvalidHandleValue);
  // A free instance satisfies the wait at once.
  EXPECT_TRUE(platform::WaitNamedPipeW(name.c_str(), platform::kNmpwaitUseDefaultWait));
  const platform::Handle first = OpenClient(name);
  ASSERT_NE(first, platform::kInvalidHandleValue);
  // The only instance already has its client, so a second open is busy and a 100 ms wait times
  // out.
  EXPECT_EQ(OpenClient(name), platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeBusy);
  EXPECT_FALSE(platform::WaitNamedPipeW(name.c_str(), 100));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorSemTimeout);

  // The instance takes a client again once the server has connected it anew.
  std::future<bool> waited = std::async(std::launch::async, [&] {
    // Waits on another thread until an instance is free again.
    return platform::WaitNamedPipeW(name.c_str(), platform::kNmpwaitWaitForever);
  });
  // Completes the pending connection, whose result is not needed, so the disconnect after it drops
  // the first client and frees the instance.
  platform::ConnectNamedPipe(server);
  ASSERT_TRUE(platform::DisconnectNamedPipe(server));
  // ConnectNamedPipe blocks until a client arrives, so it runs on its own thread while this thread
  // opens the second client.
  std::thread connector([&] { platform::ConnectNamedPipe(server); });
  EXPECT_TRUE(waited.get());
  const platform::Handle second = OpenClient(name);
  EXPECT_NE(second, platform::kInvalidHandleValue);
  // Joined only after the second client has opened, since the connect returns only then.
  connector.join();
  platform::CloseHandle(second);
  platform::CloseHandle(first);
  platform::CloseHandle(server);
}

TEST_F(NamedPipeTest, InstancesOfOneNameServeClientsApartUpToTheirNumber) {
  const std::wstring name = UniquePipeName("instances");
  const platform::Handle a = NewInstance(name, 2);
  const platform::Handle b = NewInstance(name, 2);
  ASSERT_NE(a, platform::kInvalidHandleValue);
  ASSERT_NE(b, platform::kInvalidHandleValue);
  // A third instance past the limit of 2 fails with pipe-busy.
  EXPECT_EQ(NewInstance(name, 2), platform::kInvalidHandleValue);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeBusy);

  // Both clients open before the server connects either instance, and each lands on a different
  // one.
  const platform::Handle one = OpenClient(name);
  const platform::Handle two = OpenClient(name);
  ASSERT_NE(one, platform::kInvalidHandleValue);
  ASSERT_NE(two, platform::kInvalidHandleValue);
  ASSERT_TRUE(WriteText(one, "1"));
  ASSERT_TRUE(WriteText(two, "2"));
  platform::ConnectNamedPipe(a);
  platform::ConnectNamedPipe(b);
  // The first client is served by the first instance and the second client by the second, so the
  // reads give "1" then "2".
  EXPECT_EQ(ReadSome(a) + ReadSome(b), "12");
  for (platform::Handle handle : {one, two, a, b}) platform::CloseHandle(handle);
}

TEST_F(NamedPipeTest, ClientOfAnotherProcessIsKnownByItsProcess) {
  const std::wstring name = UniquePipeName("child");
  const platform::Handle server = NewInstance(name);
  ASSERT_NE(server, platform::kInvalidHandleValue);
  std::future<Finished> child = std::async(std::launch::async, [&] {
    // The child line has the test child send "hello" on the pipe; the test expects it to print the
    // reply and exit with 0, and RunToEnd collects both.
    return RunToEnd(TestChildLine("pipecall " + platform::WideToAnsi(name) + "=hello"));
  });
  // The child may connect before the server asks, and then connect fails with pipe-connected,
  // which is still a connection.
  if (!platform::ConnectNamedPipe(server)) {
    ASSERT_EQ(platform::GetLastError(), platform::kErrorPipeConnected);
  }
  std::uint32_t pid = 0;
  ASSERT_TRUE(platform::GetNamedPipeClientProcessId(server, &pid));
  EXPECT_NE(pid, platform::GetCurrentProcessId());
  // Opens the client's process by its id to check that its image is the test child's program.
  const platform::Handle process =
      platform::OpenProcess(platform::kProcessQueryLimitedInformation, false, pid);
  ASSERT_NE(process, nullptr);
  wchar_t image[1024];
  // Goes in as the buffer's length and comes back as the name's length.
  std::uint32_t size = 1024;
  ASSERT_TRUE(platform::QueryFullProcessImageNameW(process, 0, image, &size));
  EXPECT_EQ(std::wstring(image, size), TestMachine::TestChildPath());
  platform::CloseHandle(process);

  std::string request;
  while (request.size() < 5) request += ReadSome(server);
  EXPECT_EQ(request, "hello");
  ASSERT_TRUE(WriteText(server, "world"));
  // Waits until the child has read the reply before the pipe is disconnected.
  ASSERT_TRUE(platform::FlushFileBuffers(server));
  platform::DisconnectNamedPipe(server);
  platform::CloseHandle(server);
  const Finished finished = child.get();
  EXPECT_EQ(finished.exitCode, 0u);
  EXPECT_EQ(finished.out, "world");
}

TEST_F(NamedPipeTest, CancelledWaitsFailAsAbortedAndNothingPendingIsNotFound) {
  const std::wstring name = UniquePipeName("cancel");
  const platform::Handle server = NewInstance(name);
  ASSERT_NE(server, platform::kInvalidHandleValue);
  platform::Handle waiter = nullptr;
  std::promise<platform::Handle> ready;
  std::future<std::uint32_t> connected = std::async(std::launch::async, [&] {
    platform::Handle self = nullptr;
    // Turns the thread's pseudo-handle into a real handle with terminate access, which the main
    // thread then passes to CancelSynchronousIo.
    platform::DuplicateHandle(platform::GetCurrentProcess(), platform::GetCurrentThread(),
                              platform::GetCurrentProcess(), &self, platform::kThreadTerminate,
                              false, 0);
    // Hands the handle over before the thread blocks in ConnectNamedPipe.
    ready.set_value(self);
    const bool done = platform::ConnectNamedPipe(server);
    return done ? 0u : platform::GetLastError();
  });
  waiter = ready.get_future().get();
  ASSERT_NE(waiter, nullptr);
  // Cancelling until the wait has begun and ended.
  while (connected.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    platform::CancelSynchronousIo(waiter);
  }
  // The cancelled connect fails with operation-aborted.
  EXPECT_EQ(connected.get(), platform::kErrorOperationAborted);
  // Once the thread is no longer blocked, a further cancel finds nothing and fails with not-found.
  EXPECT_FALSE(platform::CancelSynchronousIo(waiter));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNotFound);
  platform::CloseHandle(waiter);
  platform::CloseHandle(server);
}

TEST_F(NamedPipeTest, EventsWakeWaitersAndProcessHandlesDuplicate) {
  // Manual-reset event that starts unsignalled.
  const platform::Handle event = platform::CreateEventW(true, false);
  ASSERT_NE(event, nullptr);
  // A 0 timeout only polls, so the unsignalled event times out at once.
  EXPECT_EQ(platform::WaitForSingleObject(event, 0), platform::kWaitTimeout);
  std::thread setter([&] {
    // The short sleep gives the wait below time to begin before the event is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::SetEvent(event);
  });
  EXPECT_EQ(platform::WaitForSingleObject(event, platform::kInfinite), platform::kWaitObject0);
  // Manual reset: it stays signalled.
  EXPECT_EQ(platform::WaitForSingleObject(event, 0), platform::kWaitObject0);
  setter.join();
  platform::CloseHandle(event);

  std::vector<char> line = norvane::test::Writable(TestChildLine("sleep 50"));
  platform::StartupInfo startup;
  platform::ProcessInformation child;
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), false, platform::kCreateNoWindow,
                                       nullptr, nullptr, startup, &child));
  // The copy has only synchronize and query rights, enough to wait on the child and read its exit
  // code after the original handles are closed.
  platform::Handle copy = nullptr;
  ASSERT_TRUE(platform::DuplicateHandle(
      platform::GetCurrentProcess(), child.process, platform::GetCurrentProcess(), &copy,
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, 0));
  platform::CloseHandle(child.process);
  platform::CloseHandle(child.thread);
  EXPECT_EQ(platform::WaitForSingleObject(copy, 10000), platform::kWaitObject0);
  // Starts at 1, so that an exit code of 0 must come from the call.
  std::uint32_t code = 1;
  EXPECT_TRUE(platform::GetExitCodeProcess(copy, &code));
  EXPECT_EQ(code, 0u);
  platform::CloseHandle(copy);
}

// A named mutex stands for as long as some handle holds it; its name keeps
// its letter case; a standard user may make a global one first, as on
// Windows.
TEST_F(NamedPipeTest, NamedMutexLastsWhileAHandleHoldsIt) {
#ifndef _WIN32
  // A standard user makes a Global mutex first; users holds it until the test ends.
  platform::sim::SetCurrentIdentity(platform::sim::kStandardUser);
  const platform::UniqueHandle users(platform::CreateMutexW(L"Global\\NorvaneTestMark"));
  EXPECT_TRUE(users.Holds());
  // The rest of the test runs as the elevated identity.
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
#endif
  const std::wstring name =
      L"Global\\NorvaneTestMark-" + std::to_wstring(platform::GetCurrentProcessId());
  // The name carries the process id, so it does not exist yet.
  EXPECT_EQ(platform::OpenMutexW(platform::kSynchronize, name.c_str()), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  const platform::Handle made = platform::CreateMutexW(name.c_str());
  ASSERT_NE(made, nullptr);
  // Creating a name that already exists still returns a handle and sets already-exists.
  const platform::Handle again = platform::CreateMutexW(name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  const std::wstring otherCase =
      L"Global\\norvanetestmark-" + std::to_wstring(platform::GetCurrentProcessId());
  // A name that differs only in letter case does not reach this mutex.
  EXPECT_EQ(platform::OpenMutexW(platform::kSynchronize, otherCase.c_str()), nullptr);
  const platform::Handle opened = platform::OpenMutexW(platform::kSynchronize, name.c_str());
  ASSERT_NE(opened, nullptr);
  // With made and again closed, opened still holds the mutex, so it stays.
  platform::CloseHandle(made);
  platform::CloseHandle(again);
  const platform::Handle still = platform::OpenMutexW(platform::kSynchronize, name.c_str());
  EXPECT_NE(still, nullptr);
  platform::CloseHandle(still);
  platform::CloseHandle(opened);
  // After the last handle closes, the name is gone.
  EXPECT_EQ(platform::OpenMutexW(platform::kSynchronize, name.c_str()), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

#ifndef _WIN32
// A private namespace whose boundary holds the Administrators SID: a
// standard user can neither make it first nor open the one an administrator
// made, and its objects are reached only through a namespace held open.
TEST_F(NamedPipeTest, PrivateNamespaceKeepsAStandardUserOut) {
  // Builds a descriptor from an SDDL string; its owner SID becomes the boundary's SID.
  platform::SecurityDescriptorPointer descriptor = nullptr;
  ASSERT_TRUE(platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", platform::kSddlRevision1, &descriptor));
  platform::SidPointer administrators = nullptr;
  ASSERT_TRUE(platform::GetSecurityDescriptorOwner(descriptor, &administrators));
  const std::wstring boundaryName =
      L"NorvaneTestBoundary-" + std::to_wstring(platform::GetCurrentProcessId());
  platform::BoundaryDescriptorHandle boundary =
      platform::CreateBoundaryDescriptorW(boundaryName.c_str(), 0);
  ASSERT_NE(boundary, nullptr);
  // The call takes the boundary's address, and only after it does the unique wrapper take
  // ownership.
  ASSERT_TRUE(platform::AddSIDToBoundaryDescriptor(&boundary, administrators));
  const platform::UniqueBoundaryDescriptor owned(boundary);
  // Security attributes that carry the descriptor and are not inherited.
  const platform::SecurityAttributes attributes{descriptor, false};
  // A mutex name whose prefix is the namespace's alias.
  constexpr wchar_t kInside[] = L"NorvaneTestSpace\\Mark";

  platform::sim::SetCurrentIdentity(platform::sim::kStandardUser);
  // A standard user cannot create the namespace; with none made yet, names under its alias give
  // path-not-found.
  EXPECT_EQ(platform::CreatePrivateNamespaceW(&attributes, owned.Get(), L"NorvaneTestSpace"),
            nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::CreateMutexW(kInside), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);

  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  platform::UniquePrivateNamespace made(
      platform::CreatePrivateNamespaceW(&attributes, owned.Get(), L"NorvaneTestSpace"));
  ASSERT_TRUE(made.Holds());
  // A second namespace for the same boundary, even under another alias, fails with already-exists.
  EXPECT_EQ(platform::CreatePrivateNamespaceW(&attributes, owned.Get(), L"Other"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  const platform::UniqueHandle mark(platform::CreateMutexW(kInside));
  ASSERT_TRUE(mark.Holds());
  // The same name outside the namespace is another object.
  EXPECT_EQ(platform::OpenMutexW(platform::kSynchronize, L"Global\\Mark"), nullptr);

  platform::sim::SetCurrentIdentity(platform::sim::kStandardUser);
  // The standard user cannot open the namespace either.
  EXPECT_EQ(platform::OpenPrivateNamespaceW(owned.Get(), L"Mine"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  // Local system may open it under any alias, and then reaches the mutex inside as Theirs\Mark.
  platform::sim::SetCurrentIdentity(platform::sim::kLocalSystem);
  {
    const platform::UniquePrivateNamespace opened(
        platform::OpenPrivateNamespaceW(owned.Get(), L"Theirs"));
    ASSERT_TRUE(opened.Holds());
    EXPECT_TRUE(
        platform::UniqueHandle(platform::OpenMutexW(platform::kSynchronize, L"Theirs\\Mark"))
            .Holds());
  }
  // Once the opened namespace closes, the alias reaches nothing.
  EXPECT_EQ(platform::OpenMutexW(platform::kSynchronize, L"Theirs\\Mark"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
  platform::sim::SetCurrentIdentity(platform::sim::kElevatedUser);
  // Closing the creator's namespace removes it, so a later open finds nothing.
  made.Reset();
  EXPECT_EQ(platform::OpenPrivateNamespaceW(owned.Get(), L"Gone"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  // The owner SID lies inside the descriptor, so the descriptor is freed only at the end.
  platform::LocalFree(descriptor);
}
#endif

}  // namespace
