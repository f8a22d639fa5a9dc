/*
 * Runs the host program with piped standard streams, writes script lines to it and collects what
 * it prints on two reader threads. The output thread splits each line into text and " @ms" time,
 * then appends it to lines_ with an unread flag in read_; the error thread appends raw bytes to
 * errors_. Both notify changed_ under mutex_, and Await waits on it, claiming the first unread
 * line with a given prefix so that each line is consumed once. Calls get ids from nextId_ and are
 * matched to "reply ID " lines.
 */
#include "tests/plugin/plugin_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/pipe.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/proxy_core.h"

namespace norvane::test {

namespace {

// Any existing link is removed first, so placing again replaces it; create_symlink throws on
// failure.
void LinkInto(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

// Splits at the last " @", so an earlier " @" stays in the text: "host: ready @152" gives {"host:
// ready", 152}. With no suffix, or one stoll cannot parse, the whole line is kept with -1.
HostLine Split(const std::string& line) {
  const std::size_t at = line.rfind(" @");
  if (at == std::string::npos) return {line, -1};
  try {
    return {line.substr(0, at), std::stoll(line.substr(at + 2))};
  } catch (const std::exception&) {
    return {line, -1};
  }
}

}  // namespace

void PlacePluginHost(const SessionMachine& machine) {
  LinkInto(NORVANE_PLUGIN_HOST, machine.HostPath(kApplicationPath));
  LinkInto(NORVANE_PLUGIN_LIBRARY, machine.HostPath(kPluginPath));
}

void PlacePluginHost(const SessionMachine& machine, const std::wstring& folder) {
  LinkInto(NORVANE_PLUGIN_HOST, machine.HostPath(folder + L"\\norvane.exe"));
  LinkInto(NORVANE_PLUGIN_LIBRARY, machine.HostPath(folder + L"\\tavilo_windows_plugin.dll"));
}

// Only quote, backslash, newline, carriage return and tab are escaped, so a"b becomes "a\"b";
// other control characters pass through as they are.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

PluginHost::PluginHost(const SessionMachine& machine, const std::string& arguments,
                       const std::wstring& program)
    : machine_(machine) {
  PipedChild child = StartPiped(Quoted(program) + (arguments.empty() ? "" : " " + arguments),
                                platform::WideToAnsi(kHostFolder));
  started_ = child.started;
  process_ = child.process;
  input_ = child.input;
  const platform::Handle outputRead = child.output;
  const platform::Handle errorRead = child.error;
  // The readers are started before started_ is checked, so both threads exist for the destructor's
  // unconditional join.
  outputReader_ = std::thread(&PluginHost::ReadOutput, this, outputRead);
  errorReader_ = std::thread(&PluginHost::ReadErrors, this, errorRead);
  if (!started_) {
    ADD_FAILURE() << "norvane.exe: " << platform::GetLastError();
    return;
  }
  // On time-out Await returns empty text, which fails this check and shows the host's error
  // output.
  EXPECT_EQ(Await("host: ready").text, "host: ready") << ErrorText();
}

PluginHost::~PluginHost() {
  // Quit is skipped when AwaitEnd already saw the end; a nullopt from Quit means a time-out, which
  // leads to killing the host.
  if (started_ && !ended_ && !Quit()) {
    ADD_FAILURE() << "norvane.exe did not end";
    platform::TerminateProcess(process_.process, 1);
    platform::WaitForSingleObject(process_.process, platform::kInfinite);
  }
  // Closing the input gives the host end of file on its script.
  if (input_ != nullptr) platform::CloseHandle(input_);
  // The machine's processes are ended before joining, since the reader threads block until their
  // pipes report an end.
  machine_.EndMachineProcesses();
  outputReader_.join();
  errorReader_.join();
  if (started_) {
    platform::CloseHandle(process_.process);
    platform::CloseHandle(process_.thread);
  }
}

void PluginHost::Send(const std::string& line) {
  const std::string text = line + "\n";
  std::uint32_t written = 0;
  platform::WriteFile(input_, text.data(), static_cast<std::uint32_t>(text.size()), &written);
}

std::string PluginHost::CallLater(const std::string& method, const std::string& arguments) {
  // Ids count up from 1 for each host, so a reply can be matched to its call by id.
  const std::string id = std::to_string(nextId_++);
  Send("call " + id + " " + method + (arguments.empty() ? "" : " " + arguments));
  return id;
}

std::string PluginHost::AwaitReply(const std::string& id, std::chrono::milliseconds timeout) {
  const std::string prefix = "reply " + id + " ";
  const HostLine line = Await(prefix, timeout);
  // "reply 3 ok" yields "ok"; on time-out the empty text gives "".
  return line.text.empty() ? "" : line.text.substr(prefix.size());
}

std::string PluginHost::Call(const std::string& method, const std::string& arguments,
                             std::chrono::milliseconds timeout) {
  return AwaitReply(CallLater(method, arguments), timeout);
}

HostLine PluginHost::Await(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  HostLine found;
  // Each wake rescans every line and marks the first unread match as read. On time-out, found
  // keeps empty text and atMs of -1.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!read_[i] && lines_[i].text.rfind(prefix, 0) == 0) {
        read_[i] = true;
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string PluginHost::AwaitEvent(std::chrono::milliseconds timeout) {
  const HostLine line = Await("event ", timeout);
  // 6 is the length of "event ".
  return line.text.empty() ? "" : line.text.substr(6);
}

std::string PluginHost::AwaitEventWith(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each wait gets only the time remaining, so the loop keeps one deadline overall; events without
  // the text are consumed and dropped.
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string event = AwaitEvent(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (event.find(text) != std::string::npos) return event;
  }
  return "";
}

std::vector<HostLine> PluginHost::Lines(const std::string& prefix) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostLine> found;
  // Read flags are ignored here, so lines already claimed by Await are included.
  for (const HostLine& line : lines_) {
    if (line.text.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

std::string PluginHost::ErrorText() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::string PluginHost::OutputText() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const HostLine& line : lines_) text += line.text + "\n";
  return text;
}

std::optional<std::uint32_t> PluginHost::Quit(std::chrono::milliseconds timeout) {
  if (!started_) return std::nullopt;
  Send("quit");
  return AwaitEnd(timeout);
}

std::optional<std::uint32_t> PluginHost::AwaitEnd(std::chrono::milliseconds timeout) {
  if (!started_) return std::nullopt;
  if (platform::WaitForSingleObject(process_.process,
                                    static_cast<std::uint32_t>(timeout.count())) !=
      platform::kWaitObject0) {
    return std::nullopt;
  }
  // ended_ is set only after a successful wait, which stops the destructor from sending quit
  // again.
  ended_ = true;
  std::uint32_t code = 0;
  platform::GetExitCodeProcess(process_.process, &code);
  return code;
}

void PluginHost::ReadOutput(platform::Handle readEnd) {
  // Blocks on the pipe until it ends; each line is split and stored with an unread flag, then
  // waiters are woken.
  ForEachLine(readEnd, [this](std::string line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Split(line));
    read_.push_back(false);
    changed_.notify_all();
  });
}

void PluginHost::ReadErrors(platform::Handle readEnd) {
  char buffer[4096];
  std::uint32_t count = 0;
  while (platform::ReadFile(readEnd, buffer, sizeof buffer, &count) && count > 0) {
    const std::lock_guard<std::mutex> lock(mutex_);
    errors_.append(buffer, count);
    changed_.notify_all();
  }
  platform::CloseHandle(readEnd);
}

// Accepts only a bracketed list of quoted strings with no escapes or spaces: ["a","b"] gives {a,
// b}. Any other shape gives an empty list.
std::vector<std::string> EventFields(const std::string& event) {
  std::vector<std::string> fields;
  if (event.size() < 2 || event.front() != '[' || event.back() != ']') return fields;
  std::size_t at = 1;
  while (at < event.size() - 1) {
    if (event[at] != '"') return {};
    const std::size_t end = event.find('"', at + 1);
    if (end == std::string::npos) return {};
    fields.push_back(event.substr(at + 1, end - at - 1));
    at = end + 1;
    // After the last field, at points at ']', which ends the loop.
    if (event[at] == ',') ++at;
  }
  return fields;
}

std::string StartArguments(const CoreWorld& world, bool proxyOnly) {
  // The configuration is embedded as a JSON string, so its quotes and newlines are escaped by
  // JsonString.
  return "{\"remark\":\"test\",\"config\":" + JsonString(world.Config()) +
         ",\"proxy_only\":" + (proxyOnly ? "true" : "false") + "}";
}

std::vector<std::string> MoveTrafficAndAwaitTick(PluginHost& host, const CoreWorld& world) {
  std::string body;
  std::string error;
  if (!HttpGetViaSocks(world.socksPort(), "127.0.0.4", world.internet().port(), &body, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> fields = EventFields(host.AwaitEvent());
    // A tick counts once its fifth field is at least the length of the fetched body; ticks with
    // other field counts are skipped until the 30 s deadline.
    if (fields.size() == 6 && std::stoll(fields[4]) >= static_cast<long long>(body.size())) {
      return fields;
    }
  }
  return {};
}

void ExpectCleanEnd(PluginHost& host) {
  EXPECT_EQ(host.Quit(), std::optional<std::uint32_t>(0)) << host.ErrorText();
  EXPECT_EQ(host.ErrorText().find("flutter: "), std::string::npos) << host.ErrorText();
}

}  // namespace norvane::test
