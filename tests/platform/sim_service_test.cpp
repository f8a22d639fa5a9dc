// The simulated Service Control Manager: a service installed in the
// machine's database, started as LocalSystem in a process of its own,
// controlled and queried from other processes with the rights and errors
// Windows gives. Wine's manager would need the service registered in its own
// database, which the service's own tests do.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "tests/support/child_run.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::RunAs;
using norvane::test::RunToEnd;
using norvane::test::TestMachine;
using platform::sim::kElevatedUser;
using platform::sim::kStandardUser;

// The service's name, converted to UTF-8 when it is installed and passed wide to OpenServiceW. The
// sim lookups below spell it out as the literal "NorvaneTestService", so the two must change
// together.
constexpr wchar_t kService[] = L"NorvaneTestService";

// Takes this program's path up to its last backslash and appends test_service.exe, so the service
// program must sit beside the test program. For example, "C:\t\sim_service_test.exe" gives
// "C:\t\test_service.exe".
std::wstring TestServicePath() {
  const std::wstring self = TestMachine::OwnProgramPath();
  return self.substr(0, self.find_last_of(L'\\')) + L"\\test_service.exe";
}

// A handle to the test service with the access, or null with the error.
class ServiceHandle {
 public:
  // The manager is opened with connect rights only, and the requested access goes to the service.
  // If the manager fails to open, service_ stays null and error_ holds the manager's error. The
  // error is taken at once because later calls overwrite it, and it stays 0 when the service
  // opened.
  explicit ServiceHandle(std::uint32_t access) {
    manager_ = platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
    if (manager_ != nullptr) service_ = platform::OpenServiceW(manager_, kService, access);
    error_ = service_ == nullptr ? platform::GetLastError() : 0;
  }
  // Closes the service handle before the manager it came from, and each one only if it was opened.
  ~ServiceHandle() {
    if (service_ != nullptr) platform::CloseServiceHandle(service_);
    if (manager_ != nullptr) platform::CloseServiceHandle(manager_);
  }
  // Copies are refused because two copies would close the same handles twice.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  platform::ScHandle get() const { return service_; }
  std::uint32_t error() const { return error_; }

  // Gives 0 when QueryServiceStatus fails, so a caller sees a failed query only as a state that
  // never matches.
  std::uint32_t State() const {
    platform::ServiceStatus status;
    return platform::QueryServiceStatus(service_, &status) ? status.currentState : 0;
  }
  // Waits up to ten seconds for the state.
  bool Reaches(std::uint32_t state) const {
    // 1000 polls 10 ms apart give the ten seconds. The state is queried afresh on each poll, and
    // the loop returns at the first match.
    for (int i = 0; i < 1000; ++i) {
      if (State() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Kept open for as long as service_, and closed after it.
  platform::ScHandle manager_ = nullptr;
  platform::ScHandle service_ = nullptr;
  std::uint32_t error_ = 0;
};

class SimServiceTest : public ::testing::Test {
 protected:
  // The member machine_ is built before this body runs, so the service goes into the test
  // machine's database, once for each test.
  SimServiceTest() {
    std::string error;
    EXPECT_TRUE(platform::sim::InstallService(platform::sim::Utf8FromWide(kService), "",
                                              platform::sim::Utf8FromWide(TestServicePath()),
                                              &error))
        << error;
  }

  // The machine every test in this fixture runs on, with the service installed anew for each.
  TestMachine machine_;
};

// Runs one whole life of the service as an elevated user. It checks stopped at first, a start, a
// refused second start and an unaccepted pause. It then checks that the running process belongs to
// LocalSystem and has the service's image, and that a stop ends with exit code 0.
TEST_F(SimServiceTest, AdministratorStartsAndStopsItAsLocalSystem) {
  RunAs admin(kElevatedUser);
  ServiceHandle service(platform::kServiceQueryStatus | platform::kServiceStart |
                        platform::kServiceStop | platform::kServicePauseContinue);
  // Streaming the error shows the code from ServiceHandle when the open fails.
  ASSERT_NE(service.get(), nullptr) << service.error();
  EXPECT_EQ(service.State(), platform::kServiceStopped);
  platform::ServiceStatus status;
  // A stop sent to a service that has never run fails with not-active; it is not taken as already
  // done.
  EXPECT_FALSE(platform::ControlService(service.get(), platform::kServiceControlStop, &status));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceNotActive);

  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr)) << platform::GetLastError();
  ASSERT_TRUE(service.Reaches(platform::kServiceRunning));
  // A start is refused while a process is already running the service.
  EXPECT_FALSE(platform::StartServiceW(service.get(), 0, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceAlreadyRunning);
  // The handle holds pause/continue rights, so this refusal comes from the running service and not
  // from access checks.
  EXPECT_FALSE(platform::ControlService(service.get(), platform::kServiceControlPause, &status));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidServiceControl);

  // The record is copied out while the temporary document returned by Read still exists. The
  // process table is read as a separate snapshot.
  const platform::sim::ServiceRecord running =
      *platform::sim::Read<platform::sim::Services>().Find("NorvaneTestService");
  platform::sim::ProcessTable table = platform::sim::Read<platform::sim::ProcessTable>();
  ASSERT_NE(table.Find(running.process), nullptr);
  EXPECT_EQ(table.Find(running.process)->identity, platform::sim::kLocalSystem);
  EXPECT_EQ(table.Find(running.process)->image, TestServicePath());

  // The status filled in by the stop call is what the next check reads.
  ASSERT_TRUE(platform::ControlService(service.get(), platform::kServiceControlStop, &status));
  // The handler has run: stop pending, or stopped already.
  EXPECT_NE(status.currentState, platform::kServiceRunning);
  // Exit code 0 means a stop requested through the manager counts as a clean end.
  ASSERT_TRUE(service.Reaches(platform::kServiceStopped));
  ASSERT_TRUE(platform::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.win32ExitCode, 0u);
}

// A service process that has reported SERVICE_STOPPED may still run for a
// while; the next start runs the service in a new process all the same, and
// controls reach that one.
TEST_F(SimServiceTest, TheNextStartRunsBesideAProcessThatOutlivesItsStop) {
  // The first start's process outlives its own SERVICE_STOPPED report. The test checks that a
  // second start makes a new process while the first is alive, and that a stop reaches the new
  // one.
  RunAs admin(kElevatedUser);
  ServiceHandle service(platform::kServiceQueryStatus | platform::kServiceStart |
                        platform::kServiceStop);
  ASSERT_NE(service.get(), nullptr) << service.error();
  ::setenv("NORVANE_TEST_SERVICE_LINGERS", "1", 1);
  // The variable is set only around this start, so the second start below runs without it.
  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr)) << platform::GetLastError();
  ::unsetenv("NORVANE_TEST_SERVICE_LINGERS");
  ASSERT_TRUE(service.Reaches(platform::kServiceRunning));
  const platform::sim::Owner first =
      platform::sim::Read<platform::sim::Services>().Find("NorvaneTestService")->process;
  // The stop runs on its own thread, so the main thread can watch the state and start again while
  // this call may still be pending. The future is declared after service, so it is destroyed
  // first, and std::async's future waits for the call to finish before service closes.
  std::future<bool> lingeringStop = std::async(std::launch::async, [&] {
    platform::ServiceStatus status;
    return platform::ControlService(service.get(), platform::kServiceControlStop, &status);
  });
  ASSERT_TRUE(service.Reaches(platform::kServiceStopped));
  // The first process still runs although the manager already reports stopped.
  ASSERT_TRUE(platform::sim::IsAlive(first));

  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr)) << platform::GetLastError();
  ASSERT_TRUE(service.Reaches(platform::kServiceRunning));
  // The first stop is checked only after the second start, so its result covers the whole linger.
  EXPECT_TRUE(lingeringStop.get());
  platform::ServiceStatus status;
  // This stop goes to the second process, and the state still reaches stopped.
  ASSERT_TRUE(platform::ControlService(service.get(), platform::kServiceControlStop, &status));
  EXPECT_TRUE(service.Reaches(platform::kServiceStopped));
}

// The admin's start is in its own scope, so its RunAs and handle end before the standard user
// acts. The standard user can open the service for status alone. Every open that asks for start or
// stop rights fails with access denied.
TEST_F(SimServiceTest, StandardUserQueriesButMayNotStartOrStop) {
  {
    RunAs admin(kElevatedUser);
    ServiceHandle service(platform::kServiceStart);
    ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
  }
  RunAs user(kStandardUser);
  // Each access is paired with query-status, which the user may hold on its own, so the refusal
  // comes from the start or stop right alone.
  for (const std::uint32_t access : {platform::kServiceStart, platform::kServiceStop}) {
    ServiceHandle refused(platform::kServiceQueryStatus | access);
    EXPECT_EQ(refused.get(), nullptr);
    EXPECT_EQ(refused.error(), platform::kErrorAccessDenied);
  }
  // No manager handle comes back here, so there is nothing to close.
  EXPECT_EQ(platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerCreateService), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  ServiceHandle query(platform::kServiceQueryStatus);
  ASSERT_NE(query.get(), nullptr);
  // Reaches polls because the admin's start returned before the service was surely running.
  EXPECT_TRUE(query.Reaches(platform::kServiceRunning));
  platform::ServiceStatus status;
  // A handle opened without stop rights is refused at the control call, with the same error as the
  // refused opens.
  EXPECT_FALSE(platform::ControlService(query.get(), platform::kServiceControlStop, &status));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  // A second RunAs, made while the user's is still in scope; with it an elevated user stops the
  // service.
  RunAs admin(kElevatedUser);
  ServiceHandle stop(platform::kServiceStop);
  EXPECT_TRUE(platform::ControlService(stop.get(), platform::kServiceControlStop, &status));
}

// Runs with no RunAs. An unknown name fails at open with does-not-exist. The service program, run
// directly as a plain process, exits with the failed-controller-connect code.
TEST_F(SimServiceTest, UnknownServiceAndAProgramNotStartedAsOne) {
  platform::ScHandle manager =
      platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(platform::OpenServiceW(manager, L"NoSuchService", platform::kServiceQueryStatus),
            nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorServiceDoesNotExist);
  platform::CloseServiceHandle(manager);
  // The path is quoted so that spaces in it stay in one argument.
  const auto finished = RunToEnd(norvane::test::Quoted(TestServicePath()));
  EXPECT_EQ(finished.exitCode, platform::kErrorFailedServiceControllerConnect);
}

// Kills the service's process from outside. The manager must then report stopped with exit code
// ProcessAborted, and the service must start again.
TEST_F(SimServiceTest, AServiceProcessThatDiesReadsAsAborted) {
  RunAs admin(kElevatedUser);
  ServiceHandle service(platform::kServiceQueryStatus | platform::kServiceStart);
  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(service.Reaches(platform::kServiceRunning));
  // The pid of the process to kill is taken from the service's own record.
  const platform::sim::Owner process =
      platform::sim::Read<platform::sim::Services>().Find("NorvaneTestService")->process;
  // Synchronize is asked for as well as terminate, because the wait below needs it.
  const platform::Handle handle = platform::OpenProcess(
      platform::kProcessTerminate | platform::kSynchronize, false, process.pid);
  ASSERT_NE(handle, nullptr);
  // The 9 given here is not what the manager reports; it reports ProcessAborted.
  ASSERT_TRUE(platform::TerminateProcess(handle, 9));
  // Waiting until the process is gone means the state poll below begins after the death.
  platform::WaitForSingleObject(handle, platform::kInfinite);
  platform::CloseHandle(handle);
  ASSERT_TRUE(service.Reaches(platform::kServiceStopped));
  platform::ServiceStatus status;
  ASSERT_TRUE(platform::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.win32ExitCode, platform::kErrorProcessAborted);
  // And it starts again.
  EXPECT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
}

// A machine deleted while its service runs, and made again at the same root:
// the old machine's process runs on, and the new machine's service starts and
// takes its controls all the same.
TEST_F(SimServiceTest, AMachineMadeAgainAtItsRootDoesNotMeetTheOldOnesService) {
  // Declared outside the scope, so the old process stays known after that scope's handle closes,
  // which happens before the machine is deleted.
  platform::sim::Owner old;
  {
    RunAs admin(kElevatedUser);
    ServiceHandle service(platform::kServiceStart | platform::kServiceQueryStatus);
    ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
    ASSERT_TRUE(service.Reaches(platform::kServiceRunning));
    old = platform::sim::Read<platform::sim::Services>().Find("NorvaneTestService")->process;
  }
  // Deleting the sim root removes the whole machine with its service database. InitMachine and
  // InstallService then rebuild it at the same root.
  std::filesystem::remove_all(platform::sim::SimRoot());
  std::string error;
  ASSERT_TRUE(platform::sim::InitMachine(&error)) << error;
  ASSERT_TRUE(platform::sim::InstallService(platform::sim::Utf8FromWide(kService), "",
                                            platform::sim::Utf8FromWide(TestServicePath()), &error))
      << error;

  RunAs admin(kElevatedUser);
  ServiceHandle service(platform::kServiceStart | platform::kServiceStop |
                        platform::kServiceQueryStatus);
  // The old machine's process still runs the same program, and this start must not be blocked by
  // it.
  EXPECT_TRUE(platform::StartServiceW(service.get(), 0, nullptr)) << platform::GetLastError();
  EXPECT_TRUE(service.Reaches(platform::kServiceRunning));
  platform::ServiceStatus status;
  EXPECT_TRUE(platform::ControlService(service.get(), platform::kServiceControlStop, &status));
  EXPECT_TRUE(service.Reaches(platform::kServiceStopped));
  // The old process is still alive after the new service stopped, so the stop reached the new
  // process only. The old process is then killed by pid, since no machine's service record points
  // to it any more.
  EXPECT_TRUE(platform::sim::IsAlive(old));
  ::kill(static_cast<pid_t>(old.pid), SIGKILL);
}

}  // namespace
