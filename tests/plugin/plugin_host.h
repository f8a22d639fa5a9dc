// The application with the plugin on a simulated machine: the host program
// as C:\Program Files\Norvane\norvane.exe with tavilo_windows_plugin.dll
// beside it, driven through its script (method calls on "tavilo", listen
// and cancel on "tavilo/status") and read back line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/engine/session/session_machine.h"

namespace norvane::test {

inline constexpr wchar_t kPluginPath[] = L"C:\\Program Files\\Norvane\\tavilo_windows_plugin.dll";

// Puts the host and the plugin in place of the session host, or into
// another folder as norvane.exe and tavilo_windows_plugin.dll.
void PlacePluginHost(const SessionMachine& machine);
void PlacePluginHost(const SessionMachine& machine, const std::wstring& folder);

// A string as JSON writes it, for arguments in the host's script.
std::string JsonString(const std::string& text);

// One line of the host's output without its " @milliseconds" suffix.
struct HostLine {
  std::string text;
  std::int64_t atMs = -1;
};

class PluginHost {
 public:
  // Starts norvane.exe with the arguments and waits for "host: ready".
  explicit PluginHost(const SessionMachine& machine, const std::string& arguments = "",
                      const std::wstring& program = kApplicationPath);
  // Ends its script and waits for it to end (killing it after 60 s).
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool started() const { return started_; }
  std::uint32_t pid() const { return process_.processId; }

  void Send(const std::string& line);
  // "call ID METHOD ARGUMENTS" and its answer after "reply ID ", or empty on
  // time-out.
  std::string Call(const std::string& method, const std::string& arguments = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Sends the call and returns its id, for answers awaited later.
  std::string CallLater(const std::string& method, const std::string& arguments = "");
  std::string AwaitReply(const std::string& id,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90));

  // The next unread line that starts with the prefix; empty on time-out.
  HostLine Await(const std::string& prefix,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next unread event's list, as the host writes it.
  std::string AwaitEvent(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Events until one holds the text; the one that does, or empty.
  std::string AwaitEventWith(const std::string& text,
                             std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Every line so far that starts with the prefix.
  std::vector<HostLine> Lines(const std::string& prefix);
  std::string ErrorText();
  std::string OutputText();

  // Closes the script and waits for the host to end; its exit code.
  std::optional<std::uint32_t> Quit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the host this object started to end, without a word to it;
  // its exit code. Any copy it started goes on reading the script.
  std::optional<std::uint32_t> AwaitEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  void ReadOutput(platform::Handle readEnd);
  void ReadErrors(platform::Handle readEnd);

  const SessionMachine& machine_;
  platform::ProcessInformation process_;
  platform::Handle input_ = nullptr;
  bool started_ = false;
  bool ended_ = false;
  int nextId_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HostLine> lines_;
  std::vector<bool> read_;
  std::string errors_;
  std::thread outputReader_;
  std::thread errorReader_;
};

// The six strings of an event line, empty when it is not one.
std::vector<std::string> EventFields(const std::string& event);

// The arguments of "startVless" and "restartVless" for the world's
// configuration.
std::string StartArguments(const CoreWorld& world, bool proxyOnly = false);

// Fetches the internet's page through the session's SOCKS inbound and reads
// ticks until one counts the page in its download total; that tick's
// fields (empty when none came within 30 s).
std::vector<std::string> MoveTrafficAndAwaitTick(PluginHost& host, const CoreWorld& world);

// The host ends by itself with code 0, having sent nothing from another
// thread than the platform thread (which ends it with "flutter: ...").
void ExpectCleanEnd(PluginHost& host);

}  // namespace norvane::test
