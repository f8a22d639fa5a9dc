// The plugin of a standard user's application through the installed and
// running tunnel service: a session from listen to stop, the service
// stopped under a running session, and a proxy-only session, which stays in
// the application's process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/sim/identity.h"
#include "service/ipc/pipe_protocol.h"
#include "tests/plugin/plugin_host.h"
#include "tests/service/service_machine.h"
#include "tests/support/proxy_core.h"

namespace norvane::test {
namespace {

namespace sim = platform::sim;

class PluginServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ok()) << world_.error();
    PlacePluginHost(machine_);
    ASSERT_TRUE(machine_.StartService());
    sim::SetCurrentIdentity(sim::kStandardUser);
  }

  std::string TunnelLog() const {
    return machine_.ReadFile(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log");
  }
  // The log of the standard user's application, which may not write the
  // service's secured folder.
  std::string AccountLog() const {
    return machine_.ReadFile(L"C:\\Users\\me\\AppData\\Local\\Norvane\\logs\\tunnel.log");
  }
  std::string AwaitAccountLog(const std::string& part) const {
    for (int i = 0; i < 200 && AccountLog().find(part) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return AccountLog();
  }

  ServiceMachine machine_;
  CoreWorld world_;
};

TEST_F(PluginServiceTest, SessionThroughTheService) {
  PluginHost host(machine_);
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  EXPECT_EQ(host.Call("requestPermission"), "success true");
  EXPECT_EQ(host.Call("getVpnTunnelState"),
            "success {\"adapterPresent\":false,\"running\":false,\"tunnelReady\":false}");
  const std::string start = host.CallLater("startVless", StartArguments(world_));
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"CONNECTING\"]");
  ASSERT_EQ(host.AwaitReply(start), "success false") << TunnelLog();
  ASSERT_NE(host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)), "")
      << host.OutputText() << TunnelLog();

  const std::vector<std::string> fields = MoveTrafficAndAwaitTick(host, world_);
  ASSERT_EQ(fields.size(), 6u) << host.OutputText();

  EXPECT_EQ(host.Call("getVpnTunnelState"),
            "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}");
  const std::string delay = host.Call(
      "getConnectedServerDelay",
      "{\"url\":\"http://127.0.0.4:" + std::to_string(world_.internet().port()) + "/probe\"}");
  EXPECT_GT(std::stoi(delay.substr(8)), 0) << delay;
  // The service runs the session.
  EXPECT_EQ(machine_.Client("status").out.rfind("OK running=1 tunnel=1", 0), 0u);

  EXPECT_EQ(host.Call("stopVless"), "success false");
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
  ExpectCleanEnd(host);
  // The service puts the adapters' DNS back on a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!machine_.SessionLeftovers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(machine_.SessionLeftovers(), std::vector<std::string>{});
}

TEST_F(PluginServiceTest, APingBetweenPipeInstancesLeavesTheServiceRunning) {
  // An administrator's application, which may restart the service. The
  // first waits for the pipe find no instance, as between two of them.
  sim::SetCurrentIdentity(sim::kElevatedUser);
  machine_.AddFault({.call = "WaitNamedPipeW", .match = "NorvaneTunnel", .times = 2, .error = 2});
  const std::vector<std::uint32_t> before = machine_.RunningProcesses(L"tunnel_service.exe");
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  EXPECT_EQ(host.Call("startVless", StartArguments(world_)), "success false");
  EXPECT_NE(host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)), "")
      << host.OutputText();
  EXPECT_EQ(machine_.RunningProcesses(L"tunnel_service.exe"), before);
  EXPECT_EQ(host.Call("stopVless"), "success false");
  ExpectCleanEnd(host);
}

// A standard user's application writes its lines to its own account's log;
// a request that finds the service's pipe busy until its deadline fails as
// the pipe's open does.
TEST_F(PluginServiceTest, AStandardUsersApplicationLogsToItsAccountAndWaitsOutABusyPipe) {
  PluginHost host(machine_);
  EXPECT_EQ(host.Call("requestPermission"), "success true");
  // A client of the service holds its instance for longer than the
  // request's wait, until the service's limit for a request drops it.
  std::future<Finished> holder =
      std::async(std::launch::async, [&] { return machine_.Client("silent 60000"); });
  ASSERT_TRUE(AClientTookThePipe());
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  const std::string log = AwaitAccountLog("IPC client status CreateFile failed: 231");
  EXPECT_NE(log.find("IPC client status request"), std::string::npos) << log;
  EXPECT_NE(log.find("IPC client status CreateFile failed: 231"), std::string::npos) << log;
  EXPECT_NE(log.find("[plugin] "), std::string::npos) << log;
  const std::string shared = TunnelLog();
  EXPECT_EQ(shared.find("IPC client"), std::string::npos) << shared;
  ExpectCleanEnd(host);
  EXPECT_EQ(holder.get().out, "connected\ndropped\n");
}

// A program of the user that made the pipe while the service was stopped
// holds the name: the service's listener is shut out, and the application
// tells that program nothing and believes none of its answers.
TEST_F(PluginServiceTest, AProgramServingThePipeInTheServicesPlaceIsNotBelieved) {
  sim::SetCurrentIdentity(sim::kElevatedUser);
  ASSERT_TRUE(machine_.StopService().has_value());
  sim::SetCurrentIdentity(sim::kStandardUser);
  const platform::UniqueHandle squatter(platform::CreateNamedPipeW(
      norvane::ipc::kPipeName, platform::kPipeAccessDuplex, 0, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter.Holds());
  std::atomic<bool> done{false};
  std::future<int> requestsHeard = std::async(std::launch::async, [&] {
    int heard = 0;
    while (!done) {
      if (!platform::ConnectNamedPipe(squatter.Get()) &&
          platform::GetLastError() != platform::kErrorPipeConnected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::uint32_t command = 0;
      if (norvane::ipc::ReadNumber(squatter.Get(), &command)) {
        ++heard;
        norvane::ipc::WriteFrame(squatter.Get(), "OK running=1 tunnel=1 up=7 down=7");
        platform::FlushFileBuffers(squatter.Get());
      }
      platform::DisconnectNamedPipe(squatter.Get());
    }
    return heard;
  });
  sim::SetCurrentIdentity(sim::kElevatedUser);
  ASSERT_TRUE(machine_.StartService());
  sim::SetCurrentIdentity(sim::kStandardUser);

  PluginHost host(machine_);
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
  const std::string log = AwaitAccountLog("IPC client status refused: pipe server ");
  EXPECT_NE(log.find("IPC client status refused: pipe server "), std::string::npos) << log;
  ExpectCleanEnd(host);
  done = true;
  platform::UniqueHandle(platform::CreateFileW(
      norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0));
  EXPECT_EQ(requestsHeard.get(), 0);
}

// A service that takes a request and never answers holds the application's
// request no longer than the request's time limit: the listener still gets
// its first status, and the application closes.
TEST_F(PluginServiceTest, AServiceThatNeverAnswersHoldsARequestOnlyForItsLimit) {
  sim::SetCurrentIdentity(sim::kElevatedUser);
  ASSERT_TRUE(machine_.StopService().has_value());
  machine_.ReplaceServiceWithASilentOne();
  ASSERT_TRUE(machine_.StartService());
  sim::SetCurrentIdentity(sim::kStandardUser);
  PluginHost host(machine_);
  host.Send("listen");
  EXPECT_EQ(host.AwaitEvent(), "[\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  const std::string log = AwaitAccountLog("IPC client status transport failed: 995");
  EXPECT_NE(log.find("IPC client status transport failed: 995"), std::string::npos) << log;
  ExpectCleanEnd(host);
}

// How the service goes away under a session.
enum class ServiceEnd { kStopped, kKilled };

class PluginServiceEndTest : public PluginServiceTest,
                             public ::testing::WithParamInterface<ServiceEnd> {};

TEST_P(PluginServiceEndTest, TheServiceGoneUnderASessionEndsIt) {
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  ASSERT_EQ(host.Call("startVless", StartArguments(world_)), "success false") << TunnelLog();
  ASSERT_NE(host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)), "")
      << host.OutputText();
  sim::SetCurrentIdentity(sim::kElevatedUser);
  if (GetParam() == ServiceEnd::kStopped) {
    ASSERT_TRUE(machine_.StopService().has_value());
  } else {
    const std::vector<std::uint32_t> service = machine_.RunningProcesses(L"tunnel_service.exe");
    ASSERT_EQ(service.size(), 1u);
    const platform::Handle process =
        platform::OpenProcess(platform::kProcessTerminate, false, service[0]);
    ASSERT_NE(process, nullptr) << platform::GetLastError();
    EXPECT_TRUE(platform::TerminateProcess(process, 1));
    platform::CloseHandle(process);
  }
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED", std::chrono::seconds(30)), "") << host.OutputText();
  // The log line is written by the plugin's log writer, beside the event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string output = host.OutputText();
  while (output.find("[Tavilo] UpdateStatus: tunnel service not running") == std::string::npos &&
         output.find("[Tavilo] UpdateStatus: IPC status failed repeatedly") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    output = host.OutputText();
  }
  EXPECT_TRUE(
      output.find("[Tavilo] UpdateStatus: tunnel service not running") != std::string::npos ||
      output.find("[Tavilo] UpdateStatus: IPC status failed repeatedly") != std::string::npos)
      << output;
  EXPECT_EQ(host.Call("getVpnTunnelState").find("\"running\":true"), std::string::npos);
  ExpectCleanEnd(host);
}

INSTANTIATE_TEST_SUITE_P(Ends, PluginServiceEndTest,
                         ::testing::Values(ServiceEnd::kStopped, ServiceEnd::kKilled));

TEST_F(PluginServiceTest, ProxyOnlyStaysInTheApplication) {
  PluginHost host(machine_);
  host.Send("listen");
  host.AwaitEvent();
  EXPECT_EQ(host.Call("startVless", StartArguments(world_, true)), "success false")
      << host.ErrorText();
  EXPECT_NE(host.AwaitEventWith("\"CONNECTED\""), "") << host.OutputText();
  // The service runs nothing: the proxy is the user's own.
  EXPECT_EQ(machine_.Client("status").out.rfind("OK running=0", 0), 0u);
  EXPECT_EQ(host.Call("stopVless"), "success false");
  EXPECT_NE(host.AwaitEventWith("DISCONNECTED"), "");
  ExpectCleanEnd(host);
}

}  // namespace
}  // namespace norvane::test
