/*
 * Sets up the simulated machine that session tests run on, drives the host program over pipes, and
 * compares state snapshots. SessionMachine's constructor runs as an elevated user, links the host
 * program and engine files to their host paths, and gives the name table its addresses;
 * SessionLeftovers reads the process table, network, firewall, WFP, registry, backup files and
 * temp folder into sorted strings. CoreWorld picks two free loopback ports, starts the proxy and
 * HTTP servers, and builds the configuration text. SessionHost starts the program with piped I/O;
 * two reader threads fill lines_/read_ and errors_/marks_ under one mutex and wake waiters through
 * changed_, and Command writes a line that Await then answers. StateChanges compares the
 * normalised lines of two snapshots as multisets.
 */
#include "tests/engine/session/session_machine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/sim/devices.h"
#include "platform/sim/identity.h"
#include "platform/sim/libraries.h"
#include "platform/sim/network.h"
#include "platform/sim/processes.h"
#include "platform/sim/registry.h"
#include "platform/sim/state.h"
#include "platform/sim/text.h"
#include "platform/sim/wfp.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/session_host_mark.h"
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {

namespace sim = platform::sim;

namespace {

// The old link is removed first because create_symlink fails when the link path already exists;
// the parent folders are created so a fresh path works too.
void Link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

void Resolves(sim::Transaction& transaction, const char* name, const char* address) {
  sim::SetHostAddresses(transaction.Get<sim::NameTable>(), name, {*sim::ParseIpv4(address)});
}

// When the image has no backslash, find_last_of gives npos, npos + 1 wraps to 0, and the whole
// string comes back; L"C:\\a\\xray.exe" gives L"xray.exe".
std::wstring FileName(const std::wstring& image) {
  return image.substr(image.find_last_of(L'\\') + 1);
}

}  // namespace

SessionMachine::SessionMachine() {
  sim::SetCurrentIdentity(sim::kElevatedUser);
  std::filesystem::create_directories(HostPath(kHostFolder));
  Link(NORVANE_SESSION_HOST, HostPath(kApplicationPath));
  PlaceEngineFiles();
  // Both names are resolved in one transaction, and its result is checked with EXPECT, so a
  // failure is reported without stopping the constructor.
  EXPECT_EQ(sim::Transact([](sim::Transaction& transaction) {
              Resolves(transaction, kPanelHost, kPanelAddress);
              Resolves(transaction, kDirectDomain, kDirectAddress);
              return sim::kTransactionSucceeded;
            }),
            sim::kTransactionSucceeded);
}

SessionMachine::~SessionMachine() {
  EndMachineProcesses();
}

std::wstring SessionMachine::EngineFilePath(EngineFile file) {
  const std::wstring folder = kEngineFolder;
  switch (file) {
    case EngineFile::kXray:
      return folder + L"\\xray.exe";
    case EngineFile::kTun2Socks:
      return folder + L"\\tun2socks.exe";
    case EngineFile::kWintun:
      return folder + L"\\wintun.dll";
    case EngineFile::kGeoip:
      return folder + L"\\geoip.dat";
    case EngineFile::kGeosite:
      return folder + L"\\geosite.dat";
  }
  // Each enumerator returns inside the switch, so only a value outside the enum reaches this
  // fallback.
  return folder;
}

void SessionMachine::PlaceEngineFile(EngineFile file, const std::wstring& path) const {
  // An empty path stands for the default place in the xray folder, and whatever is already there
  // is removed before the new file goes in.
  const std::wstring at = path.empty() ? EngineFilePath(file) : path;
  Remove(at);
  std::string error;
  switch (file) {
    case EngineFile::kXray:
      EXPECT_TRUE(InstallXrayAdapter(HostPath(at), &error)) << error;
      break;
    case EngineFile::kTun2Socks:
      Link(NORVANE_TUN2SOCKS_STANDIN, HostPath(at));
      break;
    case EngineFile::kWintun:
      EXPECT_TRUE(sim::PlaceSimLibrary(at, "wintun"));
      break;
    case EngineFile::kGeoip:
    case EngineFile::kGeosite:
      // The geo data files are placed empty.
      WriteFile(at, "");
      break;
  }
}

void SessionMachine::PlaceEngineFiles() const {
  for (const EngineFile file : {EngineFile::kXray, EngineFile::kTun2Socks, EngineFile::kWintun,
                                EngineFile::kGeoip, EngineFile::kGeosite}) {
    PlaceEngineFile(file);
  }
}

void SessionMachine::RemoveEngineFile(EngineFile file) const {
  Remove(EngineFilePath(file));
}

void SessionMachine::PlaceStalledCore(const std::wstring& path) const {
  const std::wstring at = path.empty() ? EngineFilePath(EngineFile::kXray) : path;
  Remove(at);
  Link(NORVANE_STALLED_CORE, HostPath(at));
}

void SessionMachine::AddFault(sim::FaultRule rule) const {
  ASSERT_TRUE(sim::AddFaultRule(rule)) << rule.call;
}

Snapshot SessionMachine::SettledDocuments() const {
  // Each of the four documents is fetched inside a transaction first, so the sweep of dead
  // processes' leftovers happens before StoredDocuments is read; the transaction's result is not
  // checked.
  sim::Transact([](sim::Transaction& transaction) {
    transaction.Get<sim::ProcessTable>();
    transaction.Get<sim::Network>();
    transaction.Get<sim::Devices>();
    transaction.Get<sim::Wfp>();
    return sim::kTransactionSucceeded;
  });
  return sim::StoredDocuments();
}

void SessionMachine::EndMachineProcesses() const {
  const sim::Owner self = sim::CurrentOwner();
  for (const sim::ProcessRow& row : sim::Read<sim::ProcessTable>().rows) {
    // The test process itself is skipped, and so are rows whose process is no longer alive.
    if (row.process != self && sim::IsAlive(row.process)) {
      ::kill(static_cast<pid_t>(row.process.pid), SIGKILL);
    }
  }
}

std::vector<std::uint32_t> SessionMachine::RunningProcesses(const std::wstring& fileName) const {
  std::vector<std::uint32_t> pids;
  for (const sim::ProcessRow& row : sim::Read<sim::ProcessTable>().rows) {
    // The match is on the image's file name alone, so an xray.exe anywhere on the machine counts.
    if (sim::IsAlive(row.process) && FileName(row.image) == fileName) {
      pids.push_back(row.process.pid);
    }
  }
  return pids;
}

namespace {

// A session's traffic counters start `xray api statsquery` now and then; such
// a query ends by itself and is no program the session left behind.
bool IsApiQuery(std::uint32_t pid) {
  // /proc cmdline holds the arguments separated by NULs, so "\0api\0" matches only a whole
  // argument "api" after the first one. The explicit length 5 keeps the embedded NULs in the
  // search string. A process that has already gone gives an empty read and is treated as no query.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
  return arguments.find(std::string("\0api\0", 5)) != std::string::npos;
}

void AddRunning(const SessionMachine& machine, const wchar_t* program,
                std::vector<std::string>* items) {
  for (const std::uint32_t pid : machine.RunningProcesses(program)) {
    // One item is added per running pid, so two live xray cores give two "xray.exe runs" lines.
    if (!IsApiQuery(pid)) items->push_back(sim::Utf8FromWide(program) + " runs");
  }
}

void AddNetworkLeftovers(std::vector<std::string>* items) {
  sim::Network network = sim::Read<sim::Network>();
  for (const sim::Adapter& adapter : network.adapters) {
    for (const sim::Ipv4Unicast& unicast : adapter.ipv4Addresses) {
      if (sim::FormatIpv4(unicast.address) == "10.0.85.2") {
        items->push_back("address 10.0.85.2 on " + adapter.friendlyName);
      }
    }
    for (const sim::Ipv4Address server : adapter.ipv4DnsServers) {
      if (sim::FormatIpv4(server) == "127.0.0.1") {
        items->push_back("DNS 127.0.0.1 on " + adapter.friendlyName);
      }
    }
    // Only a manual metric of 5000 counts; an adapter on an automatic metric is never listed.
    if (!adapter.automaticMetric && adapter.ipv4Metric == 5000) {
      items->push_back("metric 5000 on " + adapter.friendlyName);
    }
  }
  for (const sim::Ipv4Route& route : sim::ActiveIpv4Routes(network)) {
    const std::string destination = sim::FormatIpv4(route.destination);
    // A /32 route with a nonzero next hop counts as a host route; a default route counts only when
    // it goes through 10.0.85.1.
    if (route.mask == 0xFFFFFFFF && route.nextHop != 0) {
      items->push_back("host route " + destination);
    } else if (route.mask == 0 && sim::FormatIpv4(route.nextHop) == "10.0.85.1") {
      items->push_back("tunnel default route");
    } else if (destination + "/" + std::to_string(sim::PrefixOfMask(route.mask).value_or(-1)) ==
               kLanSubnet) {
      items->push_back(std::string("LAN bypass route ") + kLanSubnet);
    }
  }
}

void AddPolicyLeftovers(std::vector<std::string>* items) {
  const sim::Registry registry = sim::Read<sim::Registry>();
  for (const auto& [key, value] :
       {std::pair<const wchar_t*, const wchar_t*>{
            L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient",
            L"DisableSmartNameResolution"},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters",
         L"DisableParallelAandAAAA"}}) {
    const sim::RegistryKeyEntry* entry = registry.Find(key);
    // Only the value's presence is checked, not its data.
    if (entry != nullptr && entry->FindValue(value) != nullptr) {
      items->push_back("registry value " + sim::Utf8FromWide(value));
    }
  }
}

}  // namespace

std::vector<std::string> SessionMachine::SessionLeftovers() const {
  std::vector<std::string> items;
  AddRunning(*this, L"xray.exe", &items);
  AddRunning(*this, L"tun2socks.exe", &items);
  AddNetworkLeftovers(&items);
  // Every firewall rule and WFP filter is listed, whatever its name.
  for (const sim::FirewallRule& rule : sim::Read<sim::FirewallRules>().rules) {
    items.push_back("firewall rule " + rule.name);
  }
  for (const sim::WfpFilter& filter : sim::Read<sim::Wfp>().filters) {
    items.push_back("WFP filter " + filter.name);
  }
  AddPolicyLeftovers(&items);
  for (const wchar_t* file : {L"dns_restore.v1", L"smhnr_restore.v1", L"network_changes.v1"}) {
    if (Exists(std::wstring(L"C:\\ProgramData\\Norvane\\") + file)) {
      items.push_back("file " + sim::Utf8FromWide(file));
    }
  }
  // The error_code overload means a missing temp folder yields no items instead of throwing.
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(HostPath(kTempConfigFolder), error)) {
    // Each regular file adds the same string, so two leftover configurations give two equal lines.
    if (entry.is_regular_file()) items.push_back("temporary configuration file");
  }
  // The items are sorted at the end, so the order in which they were gathered does not matter;
  // duplicates stay.
  std::sort(items.begin(), items.end());
  return items;
}

CoreWorld::CoreWorld() {
  // Both ports are picked before any server starts; if either is 0, error_ is set and the servers
  // stay null, so ok() is false.
  socksPort_ = FreeLoopbackPort();
  apiPort_ = FreeLoopbackPort();
  if (socksPort_ == 0 || apiPort_ == 0) {
    error_ = "no free ports";
    return;
  }
  ::setenv("XRAY_ADAPTER_API_PORT", std::to_string(apiPort_).c_str(), 1);
  server_ = ProxyServer::Start(ProxyProtocol::kSocks, "127.0.0.3", &error_);
  // A failed proxy start leaves its message in error_ and skips the HTTP server.
  if (!server_) return;
  internet_ = HttpServer::Start("127.0.0.4", &error_);
}

CoreWorld::~CoreWorld() {
  ::unsetenv("XRAY_ADAPTER_API_PORT");
}

std::string CoreWorld::Config(bool withMeta) const {
  const std::string socks = std::to_string(socksPort_);
  std::string config = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
                       socks + R"(, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": true}}],
  "outbounds": [
    )" + server_->ClientOutbound("proxy") +
                       R"(,
    {"tag": "direct", "protocol": "freedom"}
  ])";
  // The meta object goes inside the top-level object, after the outbounds, before the closing
  // brace is appended.
  if (withMeta) {
    config += std::string(R"(,
  "norvaneMeta": {"panelHost": ")") +
              kPanelHost + R"(", "directDomains": [")" + kDirectDomain +
              R"("], "bypassSubnets": [")" + kLanSubnet + R"("], "shareProxyPorts": [)" + socks +
              "]}";
  }
  return config + "\n}\n";
}

std::string CoreWorld::ConfigFile(const std::string& text) const {
  // The file name comes from the hash of the text, so the same text is written to the same file
  // again.
  return dir_.Write("config-" + std::to_string(std::hash<std::string>{}(text)) + ".json", text)
      .string();
}

SessionHost::SessionHost(const SessionMachine& machine, const std::wstring& program,
                         const std::wstring& folder, const std::string& arguments)
    : machine_(machine) {
  PipedChild child = StartPiped(Quoted(program) + (arguments.empty() ? "" : " " + arguments),
                                platform::WideToAnsi(folder));
  started_ = child.started;
  process_ = child.process;
  input_ = child.input;
  const platform::Handle outputRead = child.output;
  const platform::Handle errorRead = child.error;
  // The reader threads are started even when the start failed, so the destructor's unconditional
  // joins always have threads to join.
  outputReader_ = std::thread(&SessionHost::ReadOutput, this, outputRead);
  errorReader_ = std::thread(&SessionHost::ReadErrors, this, errorRead);
  if (!started_) {
    ADD_FAILURE() << platform::WideToAnsi(program) << ": " << platform::GetLastError();
    return;
  }
  EXPECT_EQ(Await("ready"), "ready") << ErrorText();
}

SessionHost::~SessionHost() {
  // Closing the input tells the host program it will get no more commands before the wait for it
  // to end.
  if (input_ != nullptr) platform::CloseHandle(input_);
  if (started_ && !WaitForExit(std::chrono::seconds(60))) {
    ADD_FAILURE() << "norvane.exe did not end";
    Kill();
  }
  // Machine processes are ended before the readers are joined, because each reader loops until its
  // pipe stops delivering data.
  machine_.EndMachineProcesses();
  outputReader_.join();
  errorReader_.join();
  if (started_) {
    platform::CloseHandle(process_.process);
    platform::CloseHandle(process_.thread);
  }
}

void SessionHost::ReadOutput(platform::Handle readEnd) {
  // Each line is stored as unread, keeping read_ the same length as lines_.
  ForEachLine(readEnd, [this](std::string line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    read_.push_back(false);
    changed_.notify_all();
  });
}

void SessionHost::ReadErrors(platform::Handle readEnd) {
  char buffer[4096];
  std::uint32_t count = 0;
  // The loop ends on a failed read or on a read of zero bytes.
  while (platform::ReadFile(readEnd, buffer, sizeof buffer, &count) && count > 0) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const char c : std::string_view(buffer, count)) {
      // Answer marks are counted, not stored, so errors_ holds only the engine's text.
      if (c == kAnswerMark) {
        ++marks_;
      } else {
        errors_.push_back(c);
      }
    }
    changed_.notify_all();
  }
  platform::CloseHandle(readEnd);
}

std::string SessionHost::Command(const std::string& command, const std::string& answer,
                                 std::chrono::milliseconds timeout) {
  const std::string line = command + "\n";
  std::uint32_t written = 0;
  // A failed write returns empty at once, without waiting.
  if (!platform::WriteFile(input_, line.data(), static_cast<std::uint32_t>(line.size()),
                           &written)) {
    return {};
  }
  // With no answer given, the command's first word is awaited: "start C:\\x.json" waits for a line
  // starting with "start".
  return Await(answer.empty() ? command.substr(0, command.find(' ')) : answer, timeout);
}

std::string SessionHost::Start(const std::string& configPath) {
  const std::string answer = Command("start " + configPath);
  // "start " is 6 characters, so "start ok" gives "ok"; an answer of 6 characters or fewer,
  // including the empty one from a time-out, is returned as it is.
  return answer.size() > 6 ? answer.substr(6) : answer;
}

std::string SessionHost::Await(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string found;
  std::size_t index = 0;
  changed_.wait_until(lock, deadline, [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // Lines are scanned from the oldest, and the first unread match is claimed, so repeated
      // commands with the same answer word take their answers in order.
      if (!read_[i] && lines_[i].rfind(prefix, 0) == 0) {
        read_[i] = true;
        found = lines_[i];
        index = i;
        return true;
      }
    }
    return false;
  });
  // What the engine wrote to standard error before the answer is in
  // errors_ once the answer's mark is.
  if (!found.empty()) changed_.wait_until(lock, deadline, [&] { return marks_ > index; });
  return found;
}

int SessionHost::Count(const std::string& prefix) {
  const std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  // Read and unread lines are both counted.
  for (const std::string& line : lines_) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

bool SessionHost::AwaitError(const std::string& text, std::chrono::milliseconds timeout,
                             std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The from offset lets a caller ignore text already matched earlier.
  return changed_.wait_for(lock, timeout,
                           [&] { return errors_.find(text, from) != std::string::npos; });
}

std::string SessionHost::ErrorText() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::string SessionHost::AwaitStatus(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string status;
  // "status" is asked at least once even with a zero timeout, and then every 100 ms; on time-out
  // the last status comes back anyway.
  do {
    status = Command("status");
    if (status.find(text) != std::string::npos) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return status;
}

bool SessionHost::AwaitStep(const ConnectStep& step) {
  // For a stalled core the step is reached once any xray.exe runs, polled every 10 ms for up to 60
  // s.
  if (step.stalledCore) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (machine_.RunningProcesses(L"xray.exe").empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  if (step.line == nullptr) return AwaitReady();
  return AwaitError(step.line, std::chrono::seconds(120));
}

bool SessionHost::AwaitReady() {
  return AwaitStatus("running=1 ready=1", std::chrono::seconds(120)).find("running=1 ready=1") !=
         std::string::npos;
}

void SessionHost::Kill() {
  ::kill(static_cast<pid_t>(process_.processId), SIGKILL);
  WaitForExit(std::chrono::seconds(10));
}

std::optional<std::uint32_t> SessionHost::WaitForExit(std::chrono::milliseconds timeout) {
  // The timeout is passed on in milliseconds; anything other than the object being signalled
  // counts as a time-out and gives no exit code.
  if (platform::WaitForSingleObject(process_.process,
                                    static_cast<std::uint32_t>(timeout.count())) !=
      platform::kWaitObject0) {
    return std::nullopt;
  }
  std::uint32_t code = 0;
  platform::GetExitCodeProcess(process_.process, &code);
  return code;
}

namespace {

std::string Normalised(const std::string& line) {
  // "1234/5678" becomes "P/T"; the first number must not start with 0. A braced GUID becomes
  // "{G}".
  static const std::regex owner(R"(\b[1-9]\d*/\d+\b)");
  static const std::regex guid(R"(\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\})");
  return std::regex_replace(std::regex_replace(line, owner, "P/T"), guid, "{G}");
}

std::multiset<std::string> DocumentLines(const Snapshot& snapshot) {
  // A multiset keeps duplicate lines, so a line held twice instead of once still counts as a
  // change.
  std::multiset<std::string> lines;
  for (const auto& [name, text] : snapshot) {
    if (name == sim::ProcessTable::kName) continue;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      lines.insert(name + ": " + Normalised(line));
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> StateChanges(const Snapshot& before, const Snapshot& after) {
  const std::multiset<std::string> earlier = DocumentLines(before);
  const std::multiset<std::string> later = DocumentLines(after);
  std::vector<std::string> changes;
  std::vector<std::string> only;
  // set_difference on sorted multisets respects counts: a line held three times later and once
  // earlier yields two "+" entries.
  std::set_difference(later.begin(), later.end(), earlier.begin(), earlier.end(),
                      std::back_inserter(only));
  for (const std::string& line : only) changes.push_back("+ " + line);
  only.clear();
  std::set_difference(earlier.begin(), earlier.end(), later.begin(), later.end(),
                      std::back_inserter(only));
  for (const std::string& line : only) changes.push_back("- " + line);
  std::sort(changes.begin(), changes.end());
  return changes;
}

void SessionTest::SetUp() {
  // Each test stops at once if the servers or the host program failed to start.
  ASSERT_TRUE(world_.ok()) << world_.error();
  ASSERT_TRUE(host_.started());
}

std::string SessionTest::Diagnostics() {
  return host_.ErrorText() + "\n--- tunnel log\n" + TunnelLogLines(machine_);
}

std::vector<int> StopDurations(const std::string& log) {
  static const std::regex stop(R"(Stop completed in (\d+)ms)");
  std::vector<int> durations;
  // Every match's captured digits are read in the order they appear in the log.
  for (std::sregex_iterator match(log.begin(), log.end(), stop), end; match != end; ++match) {
    durations.push_back(std::stoi((*match)[1].str()));
  }
  return durations;
}

}  // namespace norvane::test
