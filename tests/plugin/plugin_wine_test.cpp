// The Windows build of the host with the plugin DLL beside it: registration,
// method calls answered on the platform thread, and the status stream.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "tests/support/child_run.h"

namespace norvane::test {
namespace {

std::wstring OwnFolder() {
  wchar_t path[1024] = {};
  const std::uint32_t length = platform::GetModuleFileNameW(nullptr, path, 1024);
  const std::wstring own(path, length);
  return own.substr(0, own.find_last_of(L"\\/"));
}

// The host's output lines without their " @milliseconds".
std::vector<std::string> RunHost(const std::string& script) {
  const std::wstring folder = OwnFolder();
  PipedChild host = StartPiped(Quoted(folder + L"\\norvane.exe"), ".");
  EXPECT_TRUE(host.started) << platform::GetLastError();
  if (!host.started) return {};
  std::vector<std::string> lines;
  std::thread reader([&] {
    ForEachLine(host.output, [&](std::string line) {
      const std::size_t at = line.rfind(" @");
      lines.push_back(at == std::string::npos ? line : line.substr(0, at));
    });
  });
  std::thread errors([&] { ReadAll(host.error); });
  std::uint32_t written = 0;
  platform::WriteFile(host.input, script.data(), static_cast<std::uint32_t>(script.size()),
                      &written);
  platform::CloseHandle(host.input);
  EXPECT_EQ(platform::WaitForSingleObject(host.process.process, 60000), platform::kWaitObject0);
  std::uint32_t code = 1;
  platform::GetExitCodeProcess(host.process.process, &code);
  EXPECT_EQ(code, 0u);
  reader.join();
  errors.join();
  platform::CloseHandle(host.process.process);
  platform::CloseHandle(host.process.thread);
  return lines;
}

bool Holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& held : lines) {
    if (held == line) return true;
  }
  return false;
}

TEST(PluginUnderWine, TheHostRegistersThePluginAndGetsItsAnswers) {
  // The script waits for the answers before it ends: the end of the input
  // ends the loop, and a reply still on its way would be dropped.
  const std::vector<std::string> lines = RunHost(
      "listen\ncall 1 initializeVless {}\ncall 2 noSuchMethod\n"
      "call 3 startVless {\"remark\":\"r\",\"config\":\"x\"}\n"
      "call 4 getVpnTunnelState\n");
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_TRUE(Holds(lines, "host: ready")) << all;
  EXPECT_TRUE(Holds(lines, "event [\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]")) << all;
  EXPECT_TRUE(Holds(lines, "stream listen success null")) << all;
  EXPECT_TRUE(Holds(lines, "reply 1 success false")) << all;
  EXPECT_TRUE(Holds(lines, "reply 2 notimplemented")) << all;
  EXPECT_TRUE(Holds(lines, "host: exit")) << all;
}

}  // namespace
}  // namespace norvane::test
