// The tunnel service under the Windows service manager (Wine's in CI):
// registered with sc.exe, started and stopped through the boundary's
// service control calls, and asked over its pipe by the test client placed
// beside it, while the same client in another folder is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/service_control.h"
#include "tests/service/open_service.h"
#include "tests/support/child_run.h"

namespace norvane::test {
namespace {

const std::filesystem::path kInstallFolder = L"C:\\Program Files\\Norvane";
const std::filesystem::path kOtherFolder = L"C:\\users\\Public\\Downloads";

// A path of the Linux build as the Windows program sees it: on drive Z:.
std::filesystem::path BuildPath(const char* linuxPath) {
  std::string path = linuxPath;
  if (path.starts_with("/")) path = "Z:" + path;
  return std::filesystem::path(path).make_preferred();
}

void Place(const char* built, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(BuildPath(built), folder / BuildPath(built).filename(),
                             std::filesystem::copy_options::overwrite_existing);
}

// What the client prints, its text mode's CR LF read as LF.
std::string Client(const std::filesystem::path& folder, const std::string& request) {
  std::string out =
      RunToEnd(Quoted((folder / L"norvane_ipc_client.exe").wstring()) + " " + request).out;
  std::erase(out, '\r');
  return out;
}

std::string ServiceLog() {
  std::ifstream log(std::filesystem::path(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log"));
  return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

class ServiceWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Place(NORVANE_TUNNEL_SERVICE, kInstallFolder);
    Place(NORVANE_IPC_CLIENT, kInstallFolder);
    Place(NORVANE_IPC_CLIENT, kOtherFolder);
    const std::string binary = Quoted((kInstallFolder / L"tunnel_service.exe").wstring());
    ASSERT_EQ(RunToEnd("sc.exe create NorvaneTunnel binPath= " + binary).exitCode, 0u);
  }
  void TearDown() override { RunToEnd("sc.exe delete NorvaneTunnel"); }
};

TEST_F(ServiceWineTest, RunsUnderTheServiceManagerAndServesOnlyItsOwnFolder) {
  OpenService service(platform::kServiceStart | platform::kServiceStop |
                      platform::kServiceQueryStatus);
  ASSERT_NE(service.get(), nullptr);
  ASSERT_TRUE(platform::StartServiceW(service.get(), 0, nullptr));
  ASSERT_TRUE(service.AwaitState(platform::kServiceRunning, std::chrono::seconds(30)));

  EXPECT_EQ(Client(kInstallFolder, "ping"), "OK\n");
  EXPECT_EQ(Client(kInstallFolder, "status"), "OK running=0 tunnel=0 up=0 down=0\n");
  EXPECT_TRUE(Client(kOtherFolder, "ping").starts_with("no reply"));
  EXPECT_EQ(Client(kInstallFolder, "code 9"), "ERR:Unknown command.\n");

  // A client that connects and sends nothing holds neither the listener nor
  // the stop: the stop cancels the listener's read (the client would hold it
  // past the wait for STOPPED).
  std::future<std::string> silent =
      std::async(std::launch::async, [] { return Client(kInstallFolder, "silent 45000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  platform::ServiceStatus status;
  ASSERT_TRUE(platform::ControlService(service.get(), platform::kServiceControlStop, &status));
  EXPECT_TRUE(service.AwaitState(platform::kServiceStopped, std::chrono::seconds(30)));
  EXPECT_EQ(silent.get(), "connected\ndropped\n");
  const std::string log = ServiceLog();
  for (const char* line : {"NorvaneTunnel service starting", "IPC ping",
                           "IPC reject: caller outside install directory",
                           "NorvaneTunnel: stopping tunnel", "NorvaneTunnel: stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace norvane::test
